// Strong references: sharing, release, and the moment of destruction.
#include "corvane/RefBase.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace corvane {
namespace {

// Counts its own destruction in an int owned by the test, so a test sees exactly when the last
// strong reference went away; that int must outlive every sp that holds the Probe.
class Probe : public RefBase {
  public:
    explicit Probe(int* destroyed) : destroyed_(destroyed) {}
    ~Probe() override { ++*destroyed_; }

  private:
    int* destroyed_;
};

// Exists so that sp<DerivedProbe> can be converted to sp<Probe>.
class DerivedProbe : public Probe {
  public:
    using Probe::Probe;
};

// A copy raises the count to 2; dropping it goes back to 1 without destroying anything, and the
// object dies once when the last holder leaves scope.
TEST(StrongPointer, LastReferenceDestroysTheObject) {
    int destroyed = 0;
    {
        sp<Probe> first = makeStrong<Probe>(&destroyed);
        {
            sp<Probe> second = first;
            EXPECT_EQ(first->strongCount(), 2);
        }
        EXPECT_EQ(destroyed, 0);
        EXPECT_EQ(first->strongCount(), 1);
    }
    EXPECT_EQ(destroyed, 1);
}

// Moving, by construction or by assignment, hands over the one reference: the source becomes null
// and the count stays 1, so only clearing the last holder destroys.
TEST(StrongPointer, MoveTransfersWithoutTouchingTheCount) {
    int destroyed = 0;
    sp<Probe> first = makeStrong<Probe>(&destroyed);
    sp<Probe> second = std::move(first);
    EXPECT_EQ(first, nullptr);  // NOLINT(bugprone-use-after-move): checking the moved-from state
    EXPECT_EQ(second->strongCount(), 1);
    sp<Probe> third;
    third = std::move(second);
    EXPECT_EQ(third->strongCount(), 1);
    third = nullptr;
    EXPECT_EQ(destroyed, 1);
}

// Copying or moving an sp onto itself, here through a reference alias, must not drop the only
// reference first: the count stays 1 and nothing is destroyed.
TEST(StrongPointer, SelfAssignmentKeepsTheObject) {
    int destroyed = 0;
    sp<Probe> only = makeStrong<Probe>(&destroyed);
    sp<Probe>& alias = only;
    only = alias;
    EXPECT_EQ(destroyed, 0);
    EXPECT_EQ(only->strongCount(), 1);
    only = std::move(alias);
    EXPECT_EQ(destroyed, 0);
    EXPECT_EQ(only->strongCount(), 1);
}

// Overwriting holder releases A's only reference, destroying it, and leaves B shared by two.
TEST(StrongPointer, AssignmentReleasesThePreviousObject) {
    int destroyedA = 0;
    int destroyedB = 0;
    sp<Probe> holder = makeStrong<Probe>(&destroyedA);
    sp<Probe> other = makeStrong<Probe>(&destroyedB);
    holder = other;
    EXPECT_EQ(destroyedA, 1);
    EXPECT_EQ(destroyedB, 0);
    EXPECT_EQ(other->strongCount(), 2);
}

// The converted pointer shares the single count, so the object survives until both are cleared.
TEST(StrongPointer, ConvertsFromDerivedAndSharesTheCount) {
    int destroyed = 0;
    sp<DerivedProbe> derived = makeStrong<DerivedProbe>(&destroyed);
    sp<Probe> base = derived;
    EXPECT_EQ(base->strongCount(), 2);
    derived = nullptr;
    EXPECT_EQ(destroyed, 0);
    base = nullptr;
    EXPECT_EQ(destroyed, 1);
}

TEST(StrongPointer, NullReferencesCompareAndCopy) {
    sp<Probe> empty;
    sp<Probe> copy = empty;
    EXPECT_EQ(copy, nullptr);
    EXPECT_FALSE(copy);
}

// Four threads each make and drop 100000 copies of the same sp, which they only read; a count back
// at exactly 1 shows that no increment or decrement was lost.
TEST(StrongPointer, ConcurrentCopiesCountExactly) {
    int destroyed = 0;
    sp<Probe> shared = makeStrong<Probe>(&destroyed);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&shared] {
            for (int i = 0; i < 100000; ++i) {
                sp<Probe> copy = shared;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(shared->strongCount(), 1);
    shared = nullptr;
    EXPECT_EQ(destroyed, 1);
}

}  // namespace
}  // namespace corvane
