// Expected result lines for calls to the echoing stub.
#include "Echo.h"

#include <unistd.h>

#include <string>

#include "corvane/TextOutput.h"
#include "corvane/UniqueFd.h"

namespace testing_support {

using namespace corvane;

Parcel callData(const char* token) {
    Parcel data;
    data.writeInterfaceToken(String16(token));
    return data;
}

// The dump is printed into a temporary file whose name is removed right after it is made, so
// nothing stays in /tmp and a dump of any size fits.
std::string dumpOf(const Parcel& parcel) {
    char pattern[] = "/tmp/ostrel-dump-XXXXXX";
    UniqueFd file(::mkstemp(pattern));
    ::unlink(pattern);
    {
        TextOutput stream(file.get(), TextOutput::Flush::kWhenFull);
        parcel.print(stream, 0);
    }
    std::string text;
    char chunk[65536];
    ssize_t got;
    // pread from offset 0 reads the text back from the start, whatever file position the writes
    // left behind.
    for (off_t at = 0; (got = ::pread(file.get(), chunk, sizeof(chunk), at)) > 0; at += got) {
        text.append(chunk, static_cast<size_t>(got));
    }
    return text;
}

std::string echoResult(uint32_t code, const Parcel& data) {
    Parcel reply;
    // The expected echo reply holds the code, then a zero for flags, then the call's data bytes
    // unchanged.
    reply.writeInt32(static_cast<int32_t>(code));
    reply.writeInt32(0);
    reply.appendBytes(data.data(), data.dataSize());
    return "Result: " + dumpOf(reply) + "\n";
}

}  // namespace testing_support
