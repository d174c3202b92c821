// What bounds root's call and listing whatever services and the manager send: descriptors of
// the wrong kind in a lookup answer, hosts that pace their answers, and answers that are large.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "Bus.h"
#include "FakeManager.h"
#include "UniqueFd.h"

namespace testing_support {
namespace {

using namespace corvane;

const std::string kBadMessage = "ostrel: Service manager failed: Bad message\n";

// A descriptor of each kind that is no connection, as a lookup answer may carry it.
std::vector<std::shared_ptr<UniqueFd>> noConnections() {
    std::vector<std::shared_ptr<UniqueFd>> kinds;
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    ::close(ends[1]);
    kinds.push_back(std::make_shared<UniqueFd>(ends[0]));
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, ends), 0);
    ::close(ends[1]);
    kinds.push_back(std::make_shared<UniqueFd>(ends[0]));
    kinds.push_back(std::make_shared<UniqueFd>(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)));
    return kinds;
}

// Threat 7: a pipe in a lookup answer made `call` say that the service does not exist.
TEST(ListingBounds, AnythingButAConnectionInALookupAnswerIsTheManagersFailure) {
    FakeManager manager;
    for (const std::shared_ptr<UniqueFd>& passed : noConnections()) {
        EXPECT_EQ(manager.run({kOstrel, "call", "alpha", "1"}, {lookupReply(0, passed)}),
                  (RunResult{20, "", kBadMessage}));
    }
    for (const std::shared_ptr<UniqueFd>& passed : noConnections()) {
        EXPECT_EQ(manager.run({kOstrel, "list"}, {page({u"alpha"}, false), lookupReply(0, passed)}),
                  (RunResult{20, "Found 1 services:\n", kBadMessage}));
    }
}

}  // namespace
}  // namespace testing_support
