// The benchmark's table: a value per row, its ratio to a floor, and a goal where one was set.
#pragma once

#include <optional>
#include <string>

namespace bench {

struct Goal {
    enum class Bound { kAtMost, kAtLeast };
    Bound bound;
    double target;
    const char* unit = "";  // empty for a goal on a ratio
};

struct Row {
    std::string measure;
    double value;
    const char* unit;
    std::optional<double> ratio = std::nullopt;  // value over what `against` names
    std::string against = "";
    std::optional<Goal> goal = std::nullopt;  // on the ratio when there is one, else on the value
};

void printTableHeader();
void printRow(const Row& row);

}  // namespace bench
