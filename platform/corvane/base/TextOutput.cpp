// The process's two text streams and their buffering.
#include "corvane/TextOutput.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "corvane/String8.h"

namespace corvane {

namespace {

constexpr size_t kBufferLimit = 64u << 10;

// 0, or the errno of the write that failed; the bytes it did not take are dropped.
int writeAll(int fd, const char* bytes, size_t length) {
    // Loops over partial writes, retrying on EINTR, until every byte is out or a write fails.
    while (length > 0) {
        ssize_t put = ::write(fd, bytes, length);
        if (put < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        bytes += put;
        length -= static_cast<size_t>(put);
    }
    return 0;
}

// Destroyed after main returns, so whatever is still buffered is written then.
TextOutput gStandardOutput(STDOUT_FILENO, TextOutput::Flush::kWhenFull);
// Standard error flushes standard output first, so text sent to both streams keeps its order when
// they share a destination.
TextOutput gStandardError(STDERR_FILENO, TextOutput::Flush::kEveryLine, &gStandardOutput);

}  // namespace

TextOutput& aout = gStandardOutput;
TextOutput& aerr = gStandardError;

TextOutput::~TextOutput() {
    flush();
}

// A line-buffered stream gathers text until a chunk containing a newline arrives, then flushes
// everything, including any text after that newline.
void TextOutput::emit(const char* text, size_t length) {
    if (policy_ == Flush::kEveryLine) {
        buffer_.append(text, length);
        if (std::memchr(text, '\n', length) != nullptr) {
            flush();
        }
        return;
    }
    // A stream flushed when full writes what it holds before passing kBufferLimit; a chunk bigger
    // than the limit, e.g. 100 KiB, then goes straight to the descriptor.
    if (buffer_.size() + length > kBufferLimit) {
        flush();
        if (length > kBufferLimit) {
            write(text, length);
            return;
        }
    }
    buffer_.append(text, length);
}

void TextOutput::flush() {
    // The stream to flush first is only touched when this one has something to write.
    if (flushedFirst_ != nullptr && !buffer_.empty()) {
        flushedFirst_->flush();
    }
    write(buffer_.data(), buffer_.size());
    buffer_.clear();
}

void TextOutput::write(const char* bytes, size_t length) {
    int error = writeAll(fd_, bytes, length);
    // Only the first error is kept; later writes still run but do not overwrite it.
    if (writeError_ == 0) {
        writeError_ = error;
    }
}

TextOutput& operator<<(TextOutput& out, unsigned value) {
    // Sixteen characters leave room to spare for a 32-bit unsigned, which needs at most 10 digits.
    char digits[16];
    auto result = std::to_chars(digits, digits + sizeof(digits), value);
    out.emit(digits, static_cast<size_t>(result.ptr - digits));
    return out;
}

TextOutput& operator<<(TextOutput& out, const String8& text) {
    out.emit(text.c_str(), text.size());
    return out;
}

}  // namespace corvane
