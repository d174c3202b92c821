// Scripted peers: each answers every message it reads with the next reply of its script.
#include "FakeManager.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>

#include <algorithm>
#include <filesystem>

#include "Messages.h"
#include "Socket.h"
#include "Wire.h"
#include "corvane/String16.h"

namespace testing_support {

using namespace corvane;

namespace {

// How long, in seconds, a scripted peer waits for a client to connect or to send, so that a client
// that never comes cannot hold the test.
constexpr int kPeerWaitSeconds = 20;
constexpr wire::HostKey kFakeHost = 1;
constexpr int32_t kFakeObject = 1;

// Reads one whole message, its header through *read; the payload is read and dropped.
bool readMessage(int fd, wire::Header* read) {
    uint8_t header[wire::kHeaderSize];
    // MSG_WAITALL makes this recv return the whole header. A short count means the peer closed or
    // the receive timeout set in serve ran out.
    if (::recv(fd, header, sizeof(header), MSG_WAITALL) != sizeof(header)) {
        return false;
    }
    *read = wire::decodeHeader(header);
    uint8_t chunk[4096];
    // The payload is drained in chunks of at most 4096 bytes, so that the next read starts on a
    // header. Its length comes from the header just decoded.
    for (size_t left = read->length; left > 0;) {
        ssize_t got = ::recv(fd, chunk, std::min(left, sizeof(chunk)), 0);
        if (got <= 0) {
            return false;
        }
        left -= static_cast<size_t>(got);
    }
    return true;
}

void send(int fd, Reply& reply) {
    // A reply without a descriptor goes as one plain send. MSG_NOSIGNAL turns a closed peer into a
    // failed assertion instead of a SIGPIPE.
    if (!reply.fd) {
        ASSERT_EQ(::send(fd, reply.bytes.data(), reply.bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(reply.bytes.size()));
        return;
    }
    ASSERT_TRUE(sendWithDescriptor(fd, reply.bytes, reply.fd->get()));
    // Only the receiver may hold the passed end, so that its peer sees it close.
    reply.fd->reset();
}

// Answers each message read from connection from the script, and closes it when it ends.
void serve(UniqueFd connection, const Script& script) {
    // The receive timeout bounds each read, so a client that stops talking ends serve after
    // kPeerWaitSeconds instead of blocking forever.
    timeval wait{kPeerWaitSeconds, 0};
    ::setsockopt(connection.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    for (size_t index = 0;; ++index) {
        wire::Header request{};
        if (!readMessage(connection.get(), &request)) {
            return;
        }
        std::optional<Reply> reply = script(index);
        // A missing script entry or an empty reply such as kHangUp ends serve. The connection then
        // closes as its UniqueFd goes out of scope.
        if (!reply || reply->bytes.empty()) {
            return;
        }
        // A reply answers the transaction it follows, by that transaction's id.
        wire::Header answer = wire::decodeHeader(reply->bytes.data());
        if (answer.type == wire::kReply) {
            // Only replies are given the request's arg3. Other scripted messages, such as lookup
            // replies, keep the header they were built with.
            answer.arg3 = request.arg3;
            wire::encodeHeader(reply->bytes.data(), answer);
        }
        send(connection.get(), *reply);
    }
}

Script scriptOf(std::vector<Reply> replies) {
    // The closure owns the replies and hands out a copy per index. A copy shares any descriptor
    // through its shared_ptr.
    return [replies = std::move(replies)](size_t index) -> std::optional<Reply> {
        if (index >= replies.size()) {
            return std::nullopt;
        }
        return replies[index];
    };
}

}  // namespace

Reply message(uint32_t type, const Parcel& payload, uint32_t arg0) {
    return Reply{frame(type, payload, arg0), nullptr};
}

Reply lookupReply(int32_t status, std::shared_ptr<UniqueFd> connection) {
    // Every fake lookup answers with the same host and object. The last field tells whether a
    // connection descriptor rides along.
    wire::LookupAnswer answer{status, kFakeHost, kFakeObject, connection != nullptr};
    Reply reply = message(wire::kLookupReply, wire::encodeLookupAnswer(answer));
    reply.fd = std::move(connection);
    return reply;
}

Reply page(const std::vector<std::u16string>& names, bool more) {
    std::vector<String16> owned(names.begin(), names.end());
    return message(wire::kEnumerateReply, wire::encodeEnumeratePage(owned, more));
}

Reply tokenReply(const char* token) {
    Parcel payload;
    payload.writeString16(String16(token));
    return message(wire::kReply, payload);
}

Reply statusReply(int32_t status) {
    // The status travels in the header's arg0, with an empty payload.
    return message(wire::kReply, Parcel(), static_cast<uint32_t>(status));
}

// The socket is made in a fresh folder under /tmp. Setup failures are recorded with EXPECT, so the
// test fails but construction goes on.
FakeManager::FakeManager() {
    char pattern[] = "/tmp/ostrel-fake-XXXXXX";
    EXPECT_NE(::mkdtemp(pattern), nullptr);
    folder_ = pattern;
    path_ = folder_ + "/servicemanager";
    listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    EXPECT_TRUE(fillAddress(path_.c_str(), &address));
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    // A backlog of one fits the single connection a run serves.
    EXPECT_EQ(::listen(listener_.get(), 1), 0);
}

FakeManager::~FakeManager() {
    std::error_code ignored;
    // Removing the folder removes the socket file too. Errors are ignored, so destruction does not
    // throw.
    std::filesystem::remove_all(folder_, ignored);
}

RunResult FakeManager::run(const std::vector<std::string>& argv, std::vector<Reply> replies) {
    return run(argv, scriptOf(std::move(replies)));
}

RunResult FakeManager::run(const std::vector<std::string>& argv, const Script& script) {
    // The script is captured by reference. It stays valid because the thread is joined before run
    // returns.
    std::thread manager([this, &script] {
        pollfd ready{listener_.get(), POLLIN, 0};
        // If no client connects within the wait, the thread ends without serving, and run only
        // reports what the program did.
        if (::poll(&ready, 1, kPeerWaitSeconds * 1000) == 1) {
            serve(UniqueFd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC)), script);
        }
    });
    RunResult result =
        testing_support::run(argv, {{"CORVANE_SERVICE_MANAGER=" + path_}, std::nullopt});
    manager.join();
    return result;
}

FakeService::FakeService(std::vector<Reply> replies) {
    int ends[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    // The client end is shared so that a lookup reply can carry it. send resets the reply's copy
    // after passing it, leaving the receiver to hold the passed end.
    clientEnd_ = std::make_shared<UniqueFd>(ends[0]);
    thread_ = std::thread(serve, UniqueFd(ends[1]), scriptOf(std::move(replies)));
}

FakeService::~FakeService() {
    // The join waits for serve to return, which happens when the script runs out, the client end
    // closes, or a read times out.
    thread_.join();
}

}  // namespace testing_support
