// Socket-pair floors: the same options and the same process placement as the platform's traffic.
#include "Floors.h"

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "Failure.h"
#include "WholeIo.h"

namespace bench {

namespace {

using corvane::UniqueFd;

constexpr uint8_t kFill = 0x5a;
// Tells the descriptor taker to acknowledge, closing a streamed batch.
constexpr char kAcknowledge = 'a';
constexpr char kPassOnly = 'p';

// A forked process serving the other end of a socket pair until that end closes.
class Peer {
  public:
    template <typename Serve>
    explicit Peer(Serve serve) {
        UniqueFd theirs;
        platformSocketPair(&mine_, &theirs);
        pid_ = ::fork();
        if (pid_ < 0) {
            fail("fork");
        }
        if (pid_ == 0) {
            mine_.reset();
            serve(theirs.get());
            ::_exit(0);
        }
        trackChild(pid_);
    }
    ~Peer() {
        mine_.reset();
        ::waitpid(pid_, nullptr, 0);
        untrackChild(pid_);
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    int fd() const { return mine_.get(); }

  private:
    UniqueFd mine_;
    pid_t pid_ = -1;
};

void sendDescriptor(int channel, int fd) {
    char byte = kPassOnly;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
    if (::sendmsg(channel, &msg, 0) != 1) {
        fail("sendmsg");
    }
}

// Takes descriptors and closes them, acknowledging each byte that asks, until the channel closes.
void takeDescriptors(int channel) {
    for (;;) {
        char byte;
        iovec iov{&byte, 1};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        if (::recvmsg(channel, &msg, MSG_CMSG_CLOEXEC) <= 0) {
            return;
        }
        if (cmsghdr* c = CMSG_FIRSTHDR(&msg)) {
            int passed;
            std::memcpy(&passed, CMSG_DATA(c), sizeof(int));
            ::close(passed);
        }
        if (byte == kAcknowledge &&
            !writeWhole(channel, reinterpret_cast<const uint8_t*>(&byte), 1)) {
            return;
        }
    }
}

}  // namespace

void platformSocketPair(UniqueFd* one, UniqueFd* other) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) < 0) {
        fail("socketpair");
    }
    one->reset(ends[0]);
    other->reset(ends[1]);
    for (int end : ends) {
        if (::setsockopt(end, SOL_SOCKET, SO_SNDBUF, &kPlatformSendBuffer,
                         sizeof(kPlatformSendBuffer)) < 0) {
            fail("setsockopt SO_SNDBUF");
        }
    }
}

int grantedSendBuffer() {
    UniqueFd one;
    UniqueFd other;
    platformSocketPair(&one, &other);
    int granted = 0;
    socklen_t length = sizeof(granted);
    if (::getsockopt(one.get(), SOL_SOCKET, SO_SNDBUF, &granted, &length) < 0) {
        fail("getsockopt SO_SNDBUF");
    }
    return granted;
}

Sample exchangeFloor(size_t request, size_t reply) {
    auto peer = std::make_shared<Peer>([request, reply](int fd) {
        std::vector<uint8_t> in(request);
        std::vector<uint8_t> out(reply, kFill);
        while (readWhole(fd, in.data(), request) && writeWhole(fd, out.data(), reply)) {
        }
    });
    auto out = std::make_shared<std::vector<uint8_t>>(request, kFill);
    auto in = std::make_shared<std::vector<uint8_t>>(reply);
    return batchesOf([peer, out, in] {
        writeAll(peer->fd(), out->data(), out->size());
        readAll(peer->fd(), in->data(), in->size());
    });
}

Sample passingFloor() {
    auto peer = std::make_shared<Peer>(takeDescriptors);
    // The manager does not wait for a holder to take its descriptor, so passes stream and only
    // the end of a batch waits for the other side to catch up.
    return batchesOf(
        [peer] {
            UniqueFd kept;
            UniqueFd passed;
            platformSocketPair(&kept, &passed);
            sendDescriptor(peer->fd(), passed.get());
        },
        [peer] {
            uint8_t byte = kAcknowledge;
            writeAll(peer->fd(), &byte, 1);
            readAll(peer->fd(), &byte, 1);
        });
}

}  // namespace bench
