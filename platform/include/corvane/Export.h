// CORVANE_EXPORT marks what the shared library offers its users; the rest of it stays private
// to the library, so that no program can come to depend on it.
#pragma once

#define CORVANE_EXPORT __attribute__((visibility("default")))
// A member of an exported class that only the library itself calls.
#define CORVANE_INTERNAL __attribute__((visibility("hidden")))
