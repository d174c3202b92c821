// Per-uid accounts: charges add up across holders, stop at the maximum and go back when released.
#include "Users.h"

#include <gtest/gtest.h>

#include "Shared.h"

namespace corvane {
namespace {

using testing_support::kRootUid;
constexpr uid_t kUser = 1000;
constexpr size_t kRoomyDescriptorLimit = 1u << 20;

size_t maximumOf(const Maxima& maxima, Resource resource) {
    return maxima[static_cast<size_t>(resource)];
}

TEST(Users, ChargesOfOneUidAddUpAndStopAtTheMaximum) {
    Users users(defaultQuotas(kRoomyDescriptorLimit), kRootUid);
    std::shared_ptr<User> user = users.user(kUser);
    const size_t maximum = user->maximum(Resource::kNames);
    Charge first(users.user(kUser), Resource::kNames);
    Charge second(users.user(kUser), Resource::kNames);
    ASSERT_TRUE(first.resize(maximum - 1));
    EXPECT_TRUE(second.resize(1));
    EXPECT_TRUE(user->full(Resource::kNames));
    EXPECT_FALSE(second.resize(2)) << "one past the maximum";
    EXPECT_EQ(second.amount(), 1u) << "a refused charge changes nothing";
    EXPECT_EQ(user->used(Resource::kNames), maximum);
    EXPECT_EQ(users.user(kUser + 1)->used(Resource::kNames), 0u) << "another uid is apart";

    second.force(3);
    EXPECT_EQ(user->used(Resource::kNames), maximum + 2) << "what is held already counts";
    EXPECT_TRUE(second.resize(0)) << "lowering always succeeds";
    EXPECT_EQ(user->used(Resource::kNames), maximum - 1);
}

TEST(Users, ChargesGoBackWhenReleasedMovedOrReplaced) {
    Users users(defaultQuotas(kRoomyDescriptorLimit), kRootUid);
    std::shared_ptr<User> user = users.user(kUser);
    {
        Charge held(user, Resource::kLookups);
        ASSERT_TRUE(held.resize(5));
        Charge moved(std::move(held));
        EXPECT_EQ(user->used(Resource::kLookups), 5u) << "a move counts once";
        Charge assigned(user, Resource::kLookups);
        ASSERT_TRUE(assigned.resize(2));
        assigned = std::move(moved);
        EXPECT_EQ(user->used(Resource::kLookups), 5u) << "what it held before went back";
        Charge& same = assigned;  // a self-move, out of the compiler's sight
        assigned = std::move(same);
        EXPECT_EQ(user->used(Resource::kLookups), 5u);
    }
    EXPECT_EQ(user->used(Resource::kLookups), 0u);
    EXPECT_EQ(users.user(kUser), user) << "the same account while anything holds it";
}

TEST(Users, RootGetsMoreAndDescriptorsStayWithinAQuarterOfTheLimit) {
    Quotas roomy = defaultQuotas(kRoomyDescriptorLimit);
    for (size_t r = 0; r < kResourceCount; ++r) {
        EXPECT_GT(roomy.root[r], roomy.user[r]) << "resource " << r;
    }
    for (size_t limit : {1024u, 4096u, 20000u}) {
        Quotas quotas = defaultQuotas(limit);
        EXPECT_LE(maximumOf(quotas.user, Resource::kDescriptors), limit / 4) << limit;
        EXPECT_EQ(maximumOf(quotas.root, Resource::kDescriptors),
                  maximumOf(roomy.root, Resource::kDescriptors));
    }
    Users users(defaultQuotas(1024), kRootUid);
    EXPECT_EQ(users.user(kRootUid)->maximum(Resource::kConnections),
              maximumOf(roomy.root, Resource::kConnections));
    EXPECT_LT(users.user(kUser)->maximum(Resource::kDescriptors), 1024u / 4);
}

}  // namespace
}  // namespace corvane
