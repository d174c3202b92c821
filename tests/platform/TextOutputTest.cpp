// TextOutput: number formatting, order, and when bytes reach the descriptor.
#include "corvane/TextOutput.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "corvane/String8.h"
#include "corvane/UniqueFd.h"

namespace corvane {
namespace {

// A nonblocking pipe that asks for 1 MiB of room, so that writes in the tests don't block the
// writer and drain returns what has arrived so far instead of waiting.
class Pipe {
  public:
    Pipe() {
        int ends[2];
        EXPECT_EQ(::pipe2(ends, O_NONBLOCK), 0);
        readEnd_.reset(ends[0]);
        writeEnd_.reset(ends[1]);
        ::fcntl(ends[1], F_SETPIPE_SZ, kCapacity);
    }
    int writeFd() const { return writeEnd_.get(); }
    std::string drain() {
        std::string text;
        char chunk[4096];
        ssize_t got;
        // Stops at the first read that returns 0 or fails, which on an empty nonblocking pipe is
        // EAGAIN.
        while ((got = ::read(readEnd_.get(), chunk, sizeof(chunk))) > 0) {
            text.append(chunk, static_cast<size_t>(got));
        }
        return text;
    }

  private:
    static constexpr int kCapacity = 1 << 20;
    UniqueFd readEnd_;
    UniqueFd writeEnd_;
};

// Nothing reaches the pipe until the stream is destroyed at the end of the block, which flushes
// it; UINT_MAX prints as 4294967295.
TEST(TextOutput, UnsignedIsPlainDecimal) {
    Pipe pipe;
    {
        TextOutput out(pipe.writeFd(), TextOutput::Flush::kWhenFull);
        out << 0u;
        out.emit(",", 1);
        out << 12u;
        out.emit(",", 1);
        out << UINT_MAX;
    }
    EXPECT_EQ(pipe.drain(), "0,12,4294967295");
}

// Text without a line end stays buffered; an emit that holds a newline writes the whole buffer,
// including the "next" after it.
TEST(TextOutput, LineFlushedStreamWritesAtEveryLineEnd) {
    Pipe pipe;
    TextOutput err(pipe.writeFd(), TextOutput::Flush::kEveryLine);
    err << String8("partial");
    EXPECT_EQ(pipe.drain(), "");
    err.emit(" line\nnext", 10);
    EXPECT_EQ(pipe.drain(), "partial line\nnext");
}

// The 100000-byte emit makes "one " and the large block reach the pipe in order before the
// destructor runs, while " two" stays buffered until the block ends.
TEST(TextOutput, BufferedStreamKeepsOrderAndFlushesWhenDestroyed) {
    Pipe pipe;
    {
        TextOutput out(pipe.writeFd(), TextOutput::Flush::kWhenFull);
        out.emit("one ", 4);
        std::string large(100000, 'x');
        out.emit(large.data(), large.size());
        out.emit(" two", 4);
        EXPECT_EQ(pipe.drain(), "one " + large);
    }
    EXPECT_EQ(pipe.drain(), " two");
}

// err was given &out, so before err writes, out's buffered line is flushed ahead of it; "after" is
// still held by out.
TEST(TextOutput, DiagnosticStreamFlushesTheOtherFirst) {
    Pipe pipe;
    TextOutput out(pipe.writeFd(), TextOutput::Flush::kWhenFull);
    TextOutput err(pipe.writeFd(), TextOutput::Flush::kEveryLine, &out);
    out.emit("Result: x\n", 10);
    err.emit("failed\n", 7);
    out.emit("after", 5);
    EXPECT_EQ(pipe.drain(), "Result: x\nfailed\n");
}

}  // namespace
}  // namespace corvane
