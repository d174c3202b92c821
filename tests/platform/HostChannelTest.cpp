// HostChannel against a scripted host on the other end of a socket pair: replies matched by id.
#include "client/HostChannel.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>

#include "RawPeer.h"
#include "wire/Wire.h"

namespace testing_support {
namespace {

using namespace corvane;
using std::chrono::milliseconds;

constexpr int32_t kObject = 3;
constexpr uint32_t kCode = 9;
constexpr milliseconds kShortWait{200};

class HostChannels : public ::testing::Test {
  protected:
    void SetUp() override {
        int ends[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends), 0);
        channel = makeStrong<HostChannel>(UniqueFd(ends[0]));
        host = UniqueFd(ends[1]);
    }

    // Starts a transaction and puts it on the wire; its id.
    uint32_t start() {
        uint32_t id = channel->startEmpty(kObject, kCode);
        EXPECT_EQ(channel->connection().send(), 0);
        return id;
    }

    // Reads one whole transaction header from the host's end; its id.
    uint32_t receiveTransaction() {
        uint8_t header[wire::kHeaderSize];
        size_t got = 0;
        while (got < sizeof(header)) {
            ssize_t n = ::recv(host.get(), header + got, sizeof(header) - got, MSG_WAITALL);
            if (n <= 0) {
                ADD_FAILURE() << "no transaction arrived";
                return 0;
            }
            got += static_cast<size_t>(n);
        }
        wire::Header decoded = wire::decodeHeader(header);
        EXPECT_EQ(decoded.type, wire::kTransaction);
        EXPECT_EQ(decoded.arg0, kCode);
        EXPECT_EQ(decoded.arg2, static_cast<uint32_t>(kObject));
        EXPECT_EQ(decoded.length, 0u);
        return decoded.arg3;
    }

    void reply(uint32_t id, int32_t status, int32_t value) {
        Parcel payload;
        if (status == 0) {
            payload.writeInt32(value);
        }
        Bytes bytes(wire::kHeaderSize + payload.dataSize());
        wire::encodeHeader(bytes.data(),
                           wire::Header{wire::kReply, static_cast<uint32_t>(payload.dataSize()),
                                        static_cast<uint32_t>(status), 0, 0, id});
        std::copy(payload.data(), payload.data() + payload.dataSize(),
                  bytes.data() + wire::kHeaderSize);
        ASSERT_EQ(::send(host.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }

    int32_t finish(uint32_t id, Parcel* out, milliseconds wait = kShortWait) {
        return channel->finish(id, std::chrono::steady_clock::now() + wait, out);
    }

    sp<HostChannel> channel;
    UniqueFd host;
};

TEST_F(HostChannels, RepliesToOtherIdsAreSkipped) {
    uint32_t first = start();
    EXPECT_EQ(receiveTransaction(), first);
    reply(first + 100, 0, 1);
    reply(first, 0, 2);
    Parcel out;
    ASSERT_EQ(finish(first, &out), 0);
    EXPECT_EQ(out.readInt32(), 2);
}

TEST_F(HostChannels, ATimedOutCallLeavesTheChannelUsableAndItsLateReplyIgnored) {
    uint32_t late = channel->startEmpty(kObject, kCode);
    Parcel out;
    EXPECT_EQ(finish(late, &out), -ETIMEDOUT);
    EXPECT_EQ(channel->broken(), 0);
    EXPECT_EQ(receiveTransaction(), late);

    uint32_t next = start();
    EXPECT_EQ(receiveTransaction(), next);
    reply(late, 0, 1);
    reply(next, -EPERM, 0);
    EXPECT_EQ(finish(next, &out), -EPERM);
    EXPECT_EQ(out.dataSize(), 0u);
}

TEST_F(HostChannels, AHostThatHangsUpBreaksTheChannelForEveryone) {
    uint32_t id = start();
    EXPECT_EQ(receiveTransaction(), id);
    host.reset();
    Parcel out;
    EXPECT_EQ(finish(id, &out), -ECONNRESET);
    EXPECT_EQ(channel->broken(), -ECONNRESET);
}

TEST_F(HostChannels, AnythingButAReplyIsAProtocolError) {
    uint32_t id = start();
    EXPECT_EQ(receiveTransaction(), id);
    Bytes bogus = frame(wire::kTransaction, Parcel());
    ASSERT_EQ(::send(host.get(), bogus.data(), bogus.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bogus.size()));
    Parcel out;
    EXPECT_EQ(finish(id, &out), -EBADMSG);
    EXPECT_EQ(channel->broken(), -EBADMSG);
}

}  // namespace
}  // namespace testing_support
