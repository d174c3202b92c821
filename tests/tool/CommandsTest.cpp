// The tool in-process: each row is a command line, what the manager and services answer, and
// what ostrel writes and exits with.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "Driver.h"
#include "corvane/Parcel.h"
#include "corvane/ServiceManager.h"
#include "corvane/UniqueFd.h"

namespace ostrel {
namespace {

using namespace corvane;

// The call row shows this as "-1 (Operation not permitted)", since EPERM is 1 on Linux.
constexpr int32_t kServiceRefusal = -EPERM;
// The only code FakeService refuses; the call row passes it as CODE.
constexpr uint32_t kRefusedCode = 9;

// Answers the token query with queryStatus (and token when that is 0), and any other code by
// writing its first int32 back, or with kServiceRefusal for kRefusedCode.
class FakeService : public IBinder {
  public:
    FakeService(const char* token, int32_t queryStatus)
        : token_(token), queryStatus_(queryStatus) {}
    // For the interface query the token is written only when queryStatus_ is 0, so svc.mute and
    // svc.refuses answer with an empty reply. Any other code skips the token the tool writes first
    // and echoes the next int32, so "call svc.ok 1 i32 7" gets 07 00 00 00 back.
    int32_t sendTransaction(uint32_t code, const Parcel& data, Parcel* reply, uint32_t) override {
        if (code == kInterfaceQueryCode) {
            if (queryStatus_ == 0) {
                reply->writeString16(token_);
            }
            return queryStatus_;
        }
        if (code == kRefusedCode) {
            return kServiceRefusal;
        }
        (void)data.readString16();  // the interface token
        reply->writeInt32(data.readInt32());
        return 0;
    }

  private:
    String16 token_;
    int32_t queryStatus_;
};

// The status getService returns together with the object; svc.away pairs -EAGAIN with a null
// object.
struct Entry {
    int32_t lookupStatus;
    sp<IBinder> object;
};

class FakeManager : public ServiceManager {
  public:
    // A nonzero failure is returned by getService and listServices alike. fetchInterfaceTokens,
    // which goes through getService, then reports empty tokens but still returns 0.
    explicit FakeManager(int32_t failure) : failure_(failure) {
        entries_[u"svc.ok"] = {0, makeStrong<FakeService>("corvane.IStub", 0)};
        entries_[u"svc.mute"] = {0, makeStrong<FakeService>("", -ETIMEDOUT)};
        entries_[u"svc.refuses"] = {0, makeStrong<FakeService>("", -EPERM)};
        entries_[u"svc.away"] = {-EAGAIN, nullptr};
    }
    // The object is handed out even when the status is not 0, so svc.away yields nullptr.
    int32_t getService(const String16& name, sp<IBinder>* service) override {
        if (failure_ != 0) {
            return failure_;
        }
        // The std::map keeps the names sorted: svc.away, svc.mute, svc.ok, svc.refuses, which are
        // the indexes 0 to 3 in the list row.
        auto found = entries_.find(std::u16string(name.data(), name.size()));
        if (found == entries_.end()) {
            return -ENOENT;
        }
        *service = found->second.object;
        return found->second.lookupStatus;
    }
    // Names are added even when failure_ is set; the -ETIMEDOUT list row still expects nothing on
    // out.
    int32_t listServices(Vector<String16>* names) override {
        for (const auto& [name, entry] : entries_) {
            names->add(String16(name.data(), name.size()));
        }
        return failure_;
    }
    // The deadline is ignored. Each name is reported in order with its token, or an empty one, and
    // the third argument is true while more names follow.
    int32_t fetchInterfaceTokens(const Vector<String16>& names,
                                 std::chrono::steady_clock::time_point,
                                 const TokenReport& report) override {
        for (size_t i = 0; i < names.size(); ++i) {
            String16 token;
            sp<IBinder> object;
            // The object is used only after a status of 0, so the null object of svc.away, looked
            // up with -EAGAIN, is never called.
            if (getService(names[i], &object) == 0) {
                Parcel reply;
                if (object->sendTransaction(kInterfaceQueryCode, Parcel(), &reply, 0) == 0) {
                    token = reply.readString16();
                }
            }
            report(i, token, i + 1 < names.size());
        }
        return 0;
    }

  private:
    int32_t failure_;
    std::map<std::u16string, Entry> entries_;
};

// A memory file that a TextOutput writes to and the test reads back.
struct Capture {
    UniqueFd fd{::memfd_create("ostrel-output", 0)};
    std::string text() const {
        // The size comes from the end of the file, and pread reads from offset 0, so the file
        // offset the writes left behind does not matter.
        std::string bytes(static_cast<size_t>(::lseek(fd.get(), 0, SEEK_END)), '\0');
        EXPECT_EQ(::pread(fd.get(), bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
        return bytes;
    }
};

struct Row {
    std::vector<std::string> args;
    // The manager failure is returned by getService and listServices; fetchInterfaceTokens still
    // returns 0 but reports empty tokens.
    int32_t managerFailure;  // what every request to the manager returns; 0 for none
    std::string out;
    std::string err;
    int status;
};

// An expected out of exactly this stands for the usage text.
constexpr const char* kUsageStart = "Usage: ostrel";

// The streams live in an inner scope that ends before the captures are read. runOstrel flushes out
// in checkOutput, and err flushes every line.
void run(const Row& row) {
    Capture out;
    Capture err;
    int status;
    {
        TextOutput outStream(out.fd.get(), TextOutput::Flush::kWhenFull);
        TextOutput errStream(err.fd.get(), TextOutput::Flush::kEveryLine, &outStream);
        Console console{outStream, errStream};
        // The program name goes first because runOstrel starts at word 1, and getopt is restarted
        // with argv[0].
        std::vector<std::string> words{"ostrel"};
        words.insert(words.end(), row.args.begin(), row.args.end());
        std::vector<char*> argv;
        for (std::string& word : words) {
            argv.push_back(word.data());
        }
        // A new manager for each row, so a row's failure code reaches only its own requests.
        FakeManager manager(row.managerFailure);
        status = runOstrel(static_cast<int>(argv.size()), argv.data(), manager, console);
    }
    std::string where = "ostrel";
    for (const std::string& arg : row.args) {
        where += " " + arg;
    }
    // Names the command line in any failure of the checks that follow.
    SCOPED_TRACE(where);
    EXPECT_EQ(status, row.status);
    EXPECT_EQ(err.text(), row.err);
    // The usage text is checked by its start only; its wording has tests of its own.
    std::string written = out.text();
    if (row.out == kUsageStart) {
        written = written.substr(0, row.out.size());
    }
    EXPECT_EQ(written, row.out);
}

TEST(Commands, CheckSaysWhetherANameIsRegistered) {
    // Exit status 10 stands for usage errors and refused requests, and 20 for a failed manager.
    const Row rows[] = {
        {{"check", "svc.ok"}, 0, "Service svc.ok: found\n", "", 0},
        {{"check", "svc.none"}, 0, "Service svc.none: not found\n", "", 0},
        // A process that cannot take a connection now still holds its name.
        {{"check", "svc.away"}, 0, "Service svc.away: found\n", "", 0},
        {{"check"}, 0, kUsageStart, "ostrel: No service specified for check\n", 10},
        {{"check", "svc.ok"},
         -ECONNRESET,
         "",
         "ostrel: Service manager failed: Connection reset by peer\n",
         20},
    };
    for (const Row& row : rows) {
        run(row);
    }
}

TEST(Commands, ListShowsEveryNameWithItsTokenOrNone) {
    const Row rows[] = {
        {{"list"},
         0,
         "Found 4 services:\n0\tsvc.away: []\n1\tsvc.mute: []\n2\tsvc.ok: [corvane.IStub]\n"
         "3\tsvc.refuses: []\n",
         "",
         0},
        {{"list"}, -ETIMEDOUT, "", "ostrel: Service manager failed: Connection timed out\n", 20},
    };
    for (const Row& row : rows) {
        run(row);
    }
}

TEST(Commands, CallReportsWhatTheServiceDid) {
    // A refused code still prints an empty result on out and its status on err. A query that timed
    // out or was refused decides between "did not answer" and "does not exist".
    const Row rows[] = {
        {{"call", "svc.ok", "1", "i32", "7"},
         0,
         "Result: Parcel(4 bytes)\n  00000000  07 00 00 00                                       "
         "|....|\n",
         "",
         0},
        {{"call", "svc.ok", std::to_string(kRefusedCode)},
         0,
         "Result: Parcel(0 bytes)\n",
         "ostrel: Transaction failed with status -1 (Operation not permitted)\n",
         10},
        {{"call", "svc.mute", "1"},
         0,
         "",
         "ostrel: Service svc.mute did not answer: Connection timed out\n",
         10},
        {{"call", "svc.away", "1"},
         0,
         "",
         "ostrel: Service svc.away did not answer: Resource temporarily unavailable\n",
         10},
        {{"call", "svc.refuses", "1"}, 0, "", "ostrel: Service svc.refuses does not exist\n", 10},
        {{"call", "svc.none", "1"}, 0, "", "ostrel: Service svc.none does not exist\n", 10},
        // A malformed argument sends nothing.
        {{"call", "svc.ok", "1", "bogus"}, 0, kUsageStart, "ostrel: unknown option bogus\n", 10},
        {{"call", "svc.ok", "x"}, 0, kUsageStart, "ostrel: invalid code 'x'\n", 10},
        {{"call", "svc.ok", "1"}, -EPIPE, "", "ostrel: Service manager failed: Broken pipe\n", 20},
    };
    for (const Row& row : rows) {
        run(row);
    }
}

TEST(Commands, OptionsAndUnknownCommands) {
    // Help exits with 0; an unknown long option gives usage and 10.
    const Row rows[] = {
        {{"--version"}, 0, "ostrel " PROJECT_VERSION "\n", "", 0},
        {{"-h"}, 0, kUsageStart, "", 0},
        {{"--bogus"}, 0, kUsageStart, "ostrel: unknown option --bogus\n", 10},
        {{"frobnicate"}, 0, kUsageStart, "ostrel: Unknown command frobnicate\n", 10},
    };
    for (const Row& row : rows) {
        run(row);
    }
}

}  // namespace
}  // namespace ostrel
