// Large payloads over a socket pair, and the reserve of large blocks they draw on.
#include "transport/Connection.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include "transport/LargeBlocks.h"
#include "wire/Wire.h"

namespace testing_support {
namespace {

using namespace corvane;

constexpr size_t kMebibyte = 1u << 20;
constexpr Connection::Limits kLimits{wire::kMaxParcelPayload, 0};
constexpr uint32_t kType = wire::kTransaction;

ByteBuffer patterned(size_t length, uint8_t seed) {
    ByteBuffer bytes(length);
    for (size_t i = 0; i < length; ++i) {
        bytes[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 12));
    }
    return bytes;
}

class LargePayloads : public ::testing::Test {
  protected:
    void SetUp() override {
        int ends[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends), 0);
        sender = std::make_unique<Connection>(UniqueFd(ends[0]), kLimits);
        receiver = std::make_unique<Connection>(UniqueFd(ends[1]), kLimits);
    }

    // Moves bytes across until the receiver holds a whole message.
    Message deliver() {
        Message message;
        for (;;) {
            EXPECT_EQ(sender->send(), 0);
            EXPECT_EQ(receiver->receive(), 0);
            int32_t taken = receiver->takeMessage(&message);
            EXPECT_GE(taken, 0);
            if (taken != 0) {
                return message;
            }
        }
    }

    std::unique_ptr<Connection> sender;
    std::unique_ptr<Connection> receiver;
};

TEST_F(LargePayloads, ArriveWholeWhetherGatheredInPiecesOrReadInPlace) {
    // Repeated sizes find the block of the one before in the reserve; new ones gather pieces.
    const size_t sizes[] = {3 * kMebibyte + 5, 3 * kMebibyte + 5, kMebibyte + 3, 5 * kMebibyte,
                            kMebibyte + 3,     kMebibyte / 2 + 1, kMebibyte};
    std::vector<ByteBuffer> sent;
    uint8_t seed = 1;
    for (size_t size : sizes) {
        sent.push_back(patterned(size, seed++));
        sender->queueBorrowed(kType, {}, std::span<const uint8_t>(sent.back()));
    }
    const uint8_t small[] = {9, 8, 7};
    sender->queue(kType, {.arg0 = 42}, std::span<const uint8_t>(small));

    for (const ByteBuffer& expected : sent) {
        Message message = deliver();
        EXPECT_TRUE(message.payload == expected) << "payload of " << expected.size();
    }
    Message last = deliver();
    EXPECT_EQ(last.arg0, 42u);
    EXPECT_EQ(std::vector<uint8_t>(last.payload.begin(), last.payload.end()),
              std::vector<uint8_t>(std::begin(small), std::end(small)));
}

TEST_F(LargePayloads, AReservedBlockTakesAnAnnouncedPayloadWhole) {
    constexpr size_t kSize = 6 * kMebibyte + 9;
    ByteBuffer expected = patterned(kSize, 5);
    { ByteBuffer released(kSize); }
    size_t reservedBefore = reservedBytes();
    sender->queueBorrowed(kType, {}, std::span<const uint8_t>(expected));
    ASSERT_EQ(sender->send(), 0);
    Message message;
    ASSERT_EQ(receiver->receive(), 0);
    ASSERT_EQ(receiver->takeMessage(&message), 0);
    EXPECT_GE(receiver->bufferedInputBytes(), kSize);
    EXPECT_LE(reservedBytes() + kSize, reservedBefore);
    EXPECT_TRUE(deliver().payload == expected);
}

TEST_F(LargePayloads, AnAnnouncementAloneTakesNoStorageOfItsSize) {
    constexpr size_t kAnnounced = 7 * kMebibyte + 1;
    constexpr size_t kSent = 100;
    uint8_t header[wire::kHeaderSize];
    wire::encodeHeader(header, wire::Header{kType, kAnnounced, 0, 0, 0, 0});
    std::vector<uint8_t> bytes(header, header + sizeof(header));
    bytes.resize(bytes.size() + kSent, 1);
    ASSERT_EQ(::send(sender->fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));

    Message message;
    ASSERT_EQ(receiver->receive(), 0);
    EXPECT_EQ(receiver->takeMessage(&message), 0);
    EXPECT_TRUE(receiver->fillingLargeMessage());
    EXPECT_LE(receiver->bufferedInputBytes(), kMebibyte);
}

TEST(ByteBufferReserve, ServesAReleasedBlockAgainToTheSameSizeClass) {
    const uint8_t* first;
    {
        ByteBuffer buffer(2 * kMebibyte);
        first = buffer.data();
    }
    ByteBuffer again(2 * kMebibyte - 100);
    EXPECT_EQ(again.data(), first);
}

TEST(ByteBufferReserve, NeverServesABlockSmallerThanAsked) {
    const uint8_t* released;
    {
        ByteBuffer buffer(4 * kMebibyte);
        released = buffer.data();
    }
    ByteBuffer larger;
    EXPECT_FALSE(resizeFromReserve(larger, 4 * kMebibyte + (64u << 10) + 1));
    EXPECT_TRUE(larger.empty());
    larger.resize(4 * kMebibyte + (64u << 10) + 1);
    EXPECT_NE(larger.data(), released);
    // Every byte is writable: the sanitizer build catches a block that is short.
    std::memset(larger.data(), 0xAB, larger.size());
    EXPECT_EQ(larger.back(), 0xAB);
}

TEST(ByteBufferReserve, HoldsNoMoreThanItsBound) {
    for (size_t round = 0; round < 3 * kMaxReservedBytes / kMebibyte; ++round) {
        ByteBuffer buffer(kMebibyte + round * (64u << 10));
        buffer.back() = 1;
    }
    EXPECT_LE(reservedBytes(), kMaxReservedBytes);
    EXPECT_GT(reservedBytes(), 0u);
}

TEST(ByteBufferReserve, ThreadsSharingItNeverShareABlock) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 200;
    std::vector<std::thread> threads;
    std::vector<int> corrupted(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &corrupted] {
            for (int round = 0; round < kRounds; ++round) {
                ByteBuffer buffer(kMebibyte + static_cast<size_t>(round % 3) * kMebibyte);
                std::memset(buffer.data(), t, buffer.size());
                std::this_thread::yield();
                if (std::any_of(buffer.begin(), buffer.end(), [t](uint8_t b) { return b != t; })) {
                    ++corrupted[static_cast<size_t>(t)];
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(corrupted, std::vector<int>(kThreads, 0));
}

}  // namespace
}  // namespace testing_support
