// Fixed-width rows in Markdown table syntax, with the verdict worked out from the goal.
#include "Table.h"

#include <array>
#include <cstdio>

namespace bench {

namespace {

struct Column {
    int width;
    bool rightAligned;
};
// Cell widths in characters, excluding the space on each side of a cell.
constexpr std::array<Column, 7> kColumns = {{
    {52, false},  // measure
    {10, true},   // value
    {4, false},   // unit
    {6, true},    // ratio
    {32, false},  // ratio against
    {9, false},   // goal
    {7, false},   // verdict
}};

void printCells(const std::array<std::string, kColumns.size()>& cells) {
    for (size_t i = 0; i < kColumns.size(); ++i) {
        // A negative printf width left-justifies: "met" is padded on the right to 7 characters,
        // while a value is padded on the left to 10.
        int width = kColumns[i].rightAligned ? kColumns[i].width : -kColumns[i].width;
        std::printf("| %*s ", width, cells[i].c_str());
    }
    std::printf("|\n");
}

// Output is cut off at 31 characters by snprintf.
std::string formatted(const char* format, double value) {
    char text[32];
    std::snprintf(text, sizeof(text), format, value);
    return text;
}

}  // namespace

void printTableHeader() {
    printCells({"measure (median)", "value", "unit", "ratio", "ratio against", "goal", "verdict"});
    for (const Column& column : kColumns) {
        // Each dash run is width + 2 long, to cover the spaces printCells puts around every cell.
        std::printf("|%s", std::string(static_cast<size_t>(column.width) + 2, '-').c_str());
    }
    std::printf("|\n");
}

void printRow(const Row& row) {
    std::string ratio = row.ratio ? formatted("%.2f", *row.ratio) : "";
    std::string goal;
    std::string verdict;
    if (row.goal) {
        bool atMost = row.goal->bound == Goal::Bound::kAtMost;
        // A row with a ratio is judged on the ratio, otherwise on its value. For example, ratio
        // 1.8 against "<= 2" gives "met".
        double judged = row.ratio ? *row.ratio : row.value;
        bool met = atMost ? judged <= row.goal->target : judged >= row.goal->target;
        goal = (atMost ? "<= " : ">= ") + formatted("%g", row.goal->target);
        // Ratio goals carry an empty unit, so nothing is appended for them.
        if (row.goal->unit[0] != '\0') {
            goal += std::string(" ") + row.goal->unit;
        }
        verdict = met ? "met" : "MISSED";
    }
    printCells(
        {row.measure, formatted("%.2f", row.value), row.unit, ratio, row.against, goal, verdict});
}

}  // namespace bench
