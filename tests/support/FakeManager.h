// A service manager and services played by the test from scripts, for peers that break the rules.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Process.h"
#include "RawPeer.h"
#include "UniqueFd.h"
#include "corvane/Parcel.h"

namespace testing_support {

// One message a scripted peer sends, with a descriptor riding on it when fd is set. A reply
// without bytes closes the connection instead.
struct Reply {
    Bytes bytes;
    std::shared_ptr<corvane::UniqueFd> fd;
};

Reply message(uint32_t type, const corvane::Parcel& payload, uint32_t arg0 = 0);
inline const Reply kHangUp;
Reply lookupReply(int32_t status, std::shared_ptr<corvane::UniqueFd> connection = nullptr);
Reply page(const std::vector<std::u16string>& names, bool more);
Reply tokenReply(const char* token);
Reply statusReply(int32_t status);

// The answer to the request of that index; nullopt closes the connection.
using Script = std::function<std::optional<Reply>(size_t index)>;

// A service manager played by the test: one connection, answered from a script.
class FakeManager {
  public:
    FakeManager();
    ~FakeManager();
    FakeManager(const FakeManager&) = delete;
    FakeManager& operator=(const FakeManager&) = delete;

    RunResult run(const std::vector<std::string>& argv, std::vector<Reply> replies);
    RunResult run(const std::vector<std::string>& argv, const Script& script);

  private:
    std::string folder_;
    std::string path_;
    corvane::UniqueFd listener_;
};

// A service played by the test: the client's end of its connection, to hand over in a lookup
// reply, and a thread answering from a script on the other end.
class FakeService {
  public:
    explicit FakeService(std::vector<Reply> replies);
    ~FakeService();
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;

    Reply lookupReply() const { return testing_support::lookupReply(0, clientEnd_); }

  private:
    std::shared_ptr<corvane::UniqueFd> clientEnd_;
    std::thread thread_;
};

}  // namespace testing_support
