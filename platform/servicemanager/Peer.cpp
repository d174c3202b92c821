// What a peer of the service manager may be held to.
#include "Peer.h"

#include <sys/ioctl.h>

#include <utility>

#include "wire/Messages.h"

namespace corvane {

namespace {

// Answers queued and not yet sent. Reaching either bound makes the peer backlogged, for example
// 256 small answers or 1 MiB of them.
constexpr size_t kMaxBacklogBytes = 1u << 20;
constexpr size_t kMaxBacklogMessages = 256;

}  // namespace

// Every charge from input on is drawn on slot's user, so slot must be built first. It is, because
// slot is declared before input.
Peer::Peer(PeerId peerId, UniqueFd fd, const Caller& peerCaller, Charge connectionCharge,
           Charge socketCharge)
    : id(peerId),
      connection(std::move(fd), Connection::Limits{wire::kMaxManagerRequest, 0}),
      caller(peerCaller),
      slot(std::move(connectionCharge)),
      socket(std::move(socketCharge)),
      input(slot.user(), Resource::kInputBytes),
      output(slot.user(), Resource::kOutputBytes),
      names(slot.user(), Resource::kNames),
      links(slot.user(), Resource::kLinks) {}

bool Peer::backlogged() const {
    return connection.pendingOutputBytes() >= kMaxBacklogBytes ||
           connection.pendingOutputMessages() >= kMaxBacklogMessages;
}

bool Peer::takesInput() const {
    // A whole message already buffered is handled before more is read, so requests are taken one
    // at a time.
    return !paused && !deferred && !backlogged() && !connection.hasWholeMessage();
}

bool Peer::hasInputBehind() const {
    int unread = 0;
    // FIONREAD gives what the kernel still holds unread on the socket; if the ioctl fails, that
    // counts as nothing behind.
    return connection.bufferedInputBytes() > 0 ||
           (::ioctl(connection.fd(), FIONREAD, &unread) == 0 && unread > 0);
}

}  // namespace corvane
