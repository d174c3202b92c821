// Where a command writes: what it was asked for to out, its diagnostics to err.
#pragma once

#include "corvane/TextOutput.h"

namespace ostrel {

struct Console {
    corvane::TextOutput& out;
    corvane::TextOutput& err;
};

}  // namespace ostrel
