// Text output streams bound to a file descriptor: aout (standard output) and aerr (standard error).
#pragma once

#include <cstddef>
#include <string>

#include "corvane/Export.h"

namespace corvane {

class String8;

class CORVANE_EXPORT TextOutput {
  public:
    enum class Flush { kWhenFull, kEveryLine };

    // flushedFirst, when given, is flushed before this stream writes, so that a diagnostic
    // never overtakes the output that came before it on a shared terminal or file.
    TextOutput(int fd, Flush policy, TextOutput* flushedFirst = nullptr)
        : fd_(fd), policy_(policy), flushedFirst_(flushedFirst) {}
    // Whatever is still buffered reaches the descriptor when the stream goes away.
    ~TextOutput();
    TextOutput(const TextOutput&) = delete;
    TextOutput& operator=(const TextOutput&) = delete;

    // Writes length bytes, in order with everything emitted before.
    void emit(const char* text, size_t length);
    void flush();
    // The errno of the first write to the descriptor that failed; 0 while every write succeeded.
    int writeError() const { return writeError_; }

  private:
    void write(const char* bytes, size_t length);

    int fd_;
    Flush policy_;
    TextOutput* flushedFirst_;
    std::string buffer_;
    int writeError_ = 0;
};

extern CORVANE_EXPORT TextOutput& aout;
extern CORVANE_EXPORT TextOutput& aerr;

CORVANE_EXPORT TextOutput& operator<<(TextOutput& out, unsigned value);
CORVANE_EXPORT TextOutput& operator<<(TextOutput& out, const String8& text);

}  // namespace corvane
