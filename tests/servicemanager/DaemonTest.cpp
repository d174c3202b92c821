// The daemon's hooks for the program that runs it: who may register, and more to wait on.
#include "Daemon.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <thread>

#include "RawPeer.h"
#include "wire/Messages.h"

namespace corvane {
namespace {

using testing_support::frame;
using testing_support::RawPeer;
using testing_support::registerName;

// Both uids share the gid kMedia, so the check below sees the same group from each and decides by
// name.
constexpr uid_t kOwner = 1000;
constexpr uid_t kStranger = 1001;
constexpr gid_t kMedia = 500;

// Runs a Daemon built with an empty descriptor, hands it peers through addPeer, and drives its
// loop on a thread that ends when the stop eventfd is written.
class DaemonHooks : public ::testing::Test {
  protected:
    // Signals stop and joins, so the loop thread ends even when a test stopped at a failed ASSERT;
    // a test that already joined leaves loop unjoinable, and the extra write only adds to the
    // eventfd counter.
    ~DaemonHooks() override {
        uint64_t one = 1;
        (void)!::write(stop.get(), &one, sizeof(one));
        if (loop.joinable()) {
            loop.join();
        }
    }

    // Peers join before the loop starts, so that the daemon is only ever used by its thread.
    RawPeer join(uid_t uid, gid_t gid) {
        int ends[2];
        // The daemon gets one end, made nonblocking, with a Caller of the given uid and gid and
        // this process's pid; the test talks through the other end.
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        ::fcntl(ends[1], F_SETFL, O_NONBLOCK);
        daemon.addPeer(UniqueFd(ends[1]), Caller{uid, gid, ::getpid()});
        return RawPeer(UniqueFd(ends[0]));
    }
    void start() {
        // run blocks on the stop descriptor and is expected to return 0 once it is signalled.
        loop = std::thread([this] { EXPECT_EQ(daemon.run(stop.get()), 0); });
    }

    Daemon daemon{UniqueFd()};
    UniqueFd stop{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    std::thread loop;
};

// "radio" fails the check with -EACCES for both callers; the stranger passes the check for
// "media.player" but gets -EPERM because the owner holds it, so the check comes first; "bad\nname"
// gets -EINVAL and never reaches the check, which is why asked has four entries.
TEST_F(DaemonHooks, RegistrationCheckComesBeforeTheTakeoverRule) {
    std::vector<std::tuple<uid_t, gid_t, std::string>> asked;
    // The callback runs on the loop thread; asked is read only after the join below, so the two
    // threads never touch it at once.
    daemon.setRegistrationCheck([&](uid_t uid, gid_t gid, const String16& name) {
        asked.emplace_back(uid, gid, std::string(name.units().begin(), name.units().end()));
        return name.units().starts_with(u"media.");
    });
    RawPeer owner = join(kOwner, kMedia);
    RawPeer stranger = join(kStranger, kMedia);
    start();
    EXPECT_EQ(registerName(owner, "media.player", 1), 0);
    EXPECT_EQ(registerName(owner, "radio", 1), -EACCES);
    EXPECT_EQ(registerName(stranger, "media.player", 1), -EPERM) << "allowed, but held by another";
    EXPECT_EQ(registerName(stranger, "radio", 1), -EACCES);
    EXPECT_EQ(registerName(stranger, "bad\nname", 1), -EINVAL);
    uint64_t one = 1;
    ASSERT_EQ(::write(stop.get(), &one, sizeof(one)), static_cast<ssize_t>(sizeof(one)));
    loop.join();
    using Asked = std::tuple<uid_t, gid_t, std::string>;
    EXPECT_EQ(asked, (std::vector<Asked>{{kOwner, kMedia, "media.player"},
                                         {kOwner, kMedia, "radio"},
                                         {kStranger, kMedia, "media.player"},
                                         {kStranger, kMedia, "radio"}}));
    EXPECT_EQ(daemon.registry().size(), 1u);
}

// What a watched descriptor's owner does, such as reading a new policy on SIGHUP, takes
// effect for the requests after it.
TEST_F(DaemonHooks, WatchedDescriptorRunsItsHandlerInTheLoop) {
    // The handler runs on the loop thread, reads the eventfd to reset its counter, swaps in a
    // check that refuses everything, then signals the test.
    UniqueFd hangup(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    std::promise<void> handled;
    daemon.watch(hangup.get(), [&] {
        uint64_t count = 0;
        ASSERT_EQ(::read(hangup.get(), &count, sizeof(count)), static_cast<ssize_t>(sizeof(count)));
        daemon.setRegistrationCheck([](uid_t, gid_t, const String16&) { return false; });
        handled.set_value();
    });
    RawPeer peer = join(kOwner, kOwner);
    start();
    EXPECT_EQ(registerName(peer, "before", 1), 0);
    uint64_t one = 1;
    ASSERT_EQ(::write(hangup.get(), &one, sizeof(one)), static_cast<ssize_t>(sizeof(one)));
    // Waiting for the handler ensures the refusing check is in place before "after" is sent.
    ASSERT_EQ(handled.get_future().wait_for(testing_support::kReplyWait),
              std::future_status::ready);
    EXPECT_EQ(registerName(peer, "after", 1), -EACCES);
}

// A burst of registrations is written in a few batches, not once each, and the last batch is
// written without anything else happening after it.
TEST_F(DaemonHooks, RecordIsWrittenInBatchesThatCatchUp) {
    constexpr size_t kBurst = 200;
    size_t writes = 0;
    std::promise<void> caughtUp;
    // Counts each record write and signals once all kBurst names are in the registry.
    daemon.keepRecord([&] {
        ++writes;
        if (daemon.registry().size() == kBurst) {
            caughtUp.set_value();
        }
    });
    RawPeer peer = join(kOwner, kOwner);
    // Taken before the loop starts, so the elapsed time covers the whole burst.
    int64_t started = nowMs();
    start();
    for (size_t i = 0; i < kBurst; ++i) {
        ASSERT_EQ(registerName(peer, ("name." + std::to_string(i)).c_str(), 1), 0);
    }
    ASSERT_EQ(caughtUp.get_future().wait_for(testing_support::kReplyWait),
              std::future_status::ready);
    uint64_t one = 1;
    ASSERT_EQ(::write(stop.get(), &one, sizeof(one)), static_cast<ssize_t>(sizeof(one)));
    loop.join();
    // Allows one write per record interval elapsed, plus two; with three intervals elapsed that is
    // at most five writes, far below one per registration.
    EXPECT_LE(writes, static_cast<size_t>(2 + (nowMs() - started) / kRecordIntervalMs));
}

}  // namespace
}  // namespace corvane
