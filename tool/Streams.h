// The tool's insertions on top of TextOutput::emit: byte strings and the line end.
#pragma once

#include <cstring>

#include "corvane/TextOutput.h"

namespace ostrel {

inline corvane::TextOutput& operator<<(corvane::TextOutput& out, const char* text) {
    out.emit(text, std::strlen(text));
    return out;
}

inline corvane::TextOutput& endl(corvane::TextOutput& out) {
    out.emit("\n", 1);
    return out;
}

inline corvane::TextOutput& operator<<(corvane::TextOutput& out,
                                       corvane::TextOutput& (*manipulator)(corvane::TextOutput&)) {
    return manipulator(out);
}

// Every diagnostic the tool writes itself starts with this.
inline constexpr const char* kDiagnosticPrefix = "ostrel: ";

}  // namespace ostrel
