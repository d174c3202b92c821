// The registry against a plain model of it: order, takeovers, departures and their bookkeeping.
#include "Registry.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <random>
#include <string>

#include "wire/Messages.h"

namespace corvane {
namespace {

constexpr uid_t kUser = 1000;
constexpr uid_t kOther = 1001;
constexpr size_t kWholeRegistry = SIZE_MAX;

std::vector<String16> everything(const Registry& registry) {
    bool more = true;
    std::vector<String16> names =
        registry.page(true, String16(), kWholeRegistry, wire::enumeratedSize, &more);
    EXPECT_FALSE(more);
    return names;
}

// Random registrations, takeovers and departures among a few peers, checked step by step
// against a map: what each name's holder is, and how many names each peer holds.
TEST(Registry, AgreesWithAPlainModel) {
    constexpr int kSteps = 20000;
    constexpr int kPeers = 6;
    constexpr int kNames = 300;
    std::mt19937 random(7);
    Registry registry;
    std::map<std::u16string, std::pair<PeerId, int32_t>> model;
    auto uidOf = [](PeerId peer) { return peer % 2 == 0 ? kUser : kOther; };
    for (int step = 0; step < kSteps; ++step) {
        auto peer = static_cast<PeerId>(1 + random() % kPeers);
        if (random() % 50 == 0) {
            registry.removePeer(peer);
            std::erase_if(model, [peer](const auto& entry) { return entry.second.first == peer; });
        } else {
            std::string text = "name" + std::to_string(random() % kNames);
            String16 name(text.c_str());
            auto objectId = static_cast<int32_t>(step);
            auto held = model.find(name.units());
            bool allowed = held == model.end() || uidOf(held->second.first) == uidOf(peer);
            ASSERT_EQ(registry.add(name, peer, uidOf(peer), objectId), allowed ? 0 : -EPERM);
            if (allowed) {
                model[name.units()] = {peer, objectId};
            }
        }
        if (step % 500 != 0) {
            continue;
        }
        ASSERT_EQ(registry.size(), model.size());
        for (const auto& [units, holder] : model) {
            std::optional<Registry::Holder> found = registry.find(String16(units));
            ASSERT_TRUE(found.has_value());
            ASSERT_EQ(found->peer, holder.first);
            ASSERT_EQ(found->objectId, holder.second);
        }
        for (PeerId p = 1; p <= kPeers; ++p) {
            auto count = static_cast<size_t>(
                std::count_if(model.begin(), model.end(),
                              [p](const auto& entry) { return entry.second.first == p; }));
            ASSERT_EQ(registry.namesOf(p), count) << "peer " << p << " at step " << step;
        }
    }
    std::vector<String16> names = everything(registry);
    ASSERT_EQ(names.size(), model.size());
    auto expected = model.begin();
    for (const String16& name : names) {
        EXPECT_EQ(name.units(), (expected++)->first);
    }
}

}  // namespace
}  // namespace corvane
