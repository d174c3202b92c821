// corvane-bench: the platform and the tool against floors measured alongside them, in the same
// run and the same CPU placement, as one table of medians. Usage: corvane-bench BIN_DIR
#include <sched.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Background.h"
#include "CallingClients.h"
#include "Failure.h"
#include "Floors.h"
#include "IdleConnections.h"
#include "Launcher.h"
#include "PrivateBus.h"
#include "ProcStats.h"
#include "Table.h"
#include "Timing.h"
#include "corvane/Parcel.h"
#include "corvane/ServiceManager.h"

namespace {

using namespace bench;
using corvane::Parcel;
using corvane::sp;
using corvane::String16;

constexpr size_t kSmallMessage = 16;
constexpr size_t kMebibyte = 1u << 20;
constexpr size_t kMaxParcel = corvane::kMaxParcelSize;
// The stub's echo puts the code and the flags before the data it got.
constexpr size_t kEchoPrefix = 8;
constexpr uint32_t kCallCode = 1;
constexpr size_t kListedCounts[] = {10000, 1000, 100};
constexpr size_t kMemoryNames = 10000;
constexpr size_t kIdleNames = 1000;
constexpr size_t kIdleForList = 3000;
constexpr size_t kIdleForCheck = 10000;
// The manager's own descriptors beside the idle connections: listener, stubs, the benchmark.
constexpr rlim_t kManagerSpareDescriptors = 1024;
// Listings of this many names or more cost most of the run, so they are repeated less.
constexpr size_t kManyNames = 1000;
constexpr int kListRepeats = 5;
// Starting a process is cheap and noisy, so it is repeated more.
constexpr int kStartRepeats = 15;

constexpr double kListNameGoal = 2.5;
// On one CPU a call costs no more than its round trip; free, the two ends may sit on CPUs that
// have to be woken.
constexpr double kPinnedCallGoal = 1.5;
constexpr double kFreeCallGoal = 2;
constexpr double kParcelGoal = 0.5;
constexpr double kBytesPerNameGoal = 150;
constexpr double kToolCallGoal = 1.4;
constexpr double kIdleGoal = 1.2;
constexpr double kInFlightGoal = 1.5;
constexpr double kConcurrentGoal = 1.6;
// The busy-host rows: a code that works for 100 ms, and calls shared among client processes.
constexpr uint32_t kSlowCode = 2;
constexpr int kSlowMs = 100;
constexpr int kConcurrentClients = 4;
constexpr long kCallsInAll = 4000;

constexpr double kMega = 1e6;
constexpr double kMicro = 1e6;
constexpr double kMilli = 1e3;
constexpr double kBytesPerKiB = 1024;

const char* const kEchoName = "bench.echo";
const char* const kParcelName = "bench.parcel";
const char* const kBusyName = "bench.busy";
const char* const kEmptyProgram = "int main(void) { return 0; }\n";

// The benchmark's folder: the manager's socket and the empty program live there.
class TempFolder {
  public:
    TempFolder() {
        char pattern[] = "/tmp/ostrel-bench-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) {
            fail("mkdtemp");
        }
        path_ = pattern;
        trackFolder(path_);
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// The CPUs this process, and so everything it starts, may run on.
cpu_set_t allowedCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof(set), &set) < 0) {
        fail("sched_getaffinity");
    }
    return set;
}

bool pinned() {
    cpu_set_t set = allowedCpus();
    return CPU_COUNT(&set) == 1;
}

std::string placement() {
    cpu_set_t set = allowedCpus();
    std::string cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set)) {
            if (!cpus.empty()) {
                cpus += ',';
            }
            cpus += std::to_string(cpu);
        }
    }
    return CPU_COUNT(&set) == 1 ? "pinned: every process on CPU " + cpus
                                : "free: the scheduler places every process on CPUs " + cpus;
}

std::string compileEmptyProgram(Launcher& launcher, const std::string& folder) {
    std::string source = folder + "/empty.c";
    std::string program = folder + "/empty";
    std::ofstream(source) << kEmptyProgram;
    // The shell finds the system's C compiler on PATH.
    Launcher::Outcome built =
        launcher.run({"/bin/sh", "-c", "exec cc -O2 -o \"$0\" \"$1\"", program, source});
    if (built.status != 0) {
        fail("cc could not build the empty C program", ENOEXEC);
    }
    return program;
}

std::vector<std::string> names(size_t count) {
    std::vector<std::string> all;
    for (size_t i = 0; i < count; ++i) {
        all.push_back("bench.service" + std::to_string(i));
    }
    return all;
}

Parcel filled(size_t size) {
    Parcel parcel;
    std::memset(parcel.resetForFill(size), 0x5a, size);
    return parcel;
}

sp<corvane::IBinder> lookUp(corvane::ServiceManager& services, const char* name) {
    sp<corvane::IBinder> object = services.lookupService(String16(name));
    if (object == nullptr) {
        fail(std::string("looking up ") + name, ENOENT);
    }
    return object;
}

// Sends data and checks that the reply has the size an answer to it must have.
void transact(const sp<corvane::IBinder>& target, const Parcel& data, Parcel* reply,
              size_t replySize, const char* what) {
    check(target->sendTransaction(kCallCode, data, reply, 0), what);
    if (reply->dataSize() != replySize) {
        fail(std::string(what) + ": a reply of " + std::to_string(reply->dataSize()) + " bytes",
             EBADMSG);
    }
}

// Runs programs through the launcher, pointed at the bus; fails unless they exit 0.
class Runs {
  public:
    Runs(Launcher& launcher, const PrivateBus& bus, std::string binaries)
        : launcher_(launcher), environment_(bus.environment()), binaries_(std::move(binaries)) {}

    double once(const std::vector<std::string>& argv) {
        std::vector<std::string> full = environment_;
        full.insert(full.end(), argv.begin(), argv.end());
        Launcher::Outcome outcome = launcher_.run(full);
        if (outcome.status != 0) {
            fail(argv[0] + " exited " + std::to_string(outcome.status), EIO);
        }
        peakKiB_ = std::max(peakKiB_, outcome.peakKiB);
        return outcome.seconds;
    }
    std::vector<std::string> ostrel(std::vector<std::string> args) const {
        args.insert(args.begin(), binaries_ + "/ostrel");
        return args;
    }
    Sample sample(std::vector<std::string> argv, double per = 1) {
        return [this, argv = std::move(argv), per] { return once(argv) / per; };
    }
    // The highest peak of any run since the last call.
    long takePeakKiB() { return std::exchange(peakKiB_, 0); }

  private:
    Launcher& launcher_;
    std::vector<std::string> environment_;
    std::string binaries_;
    long peakKiB_ = 0;
};

double megabytesPerSecond(size_t bytes, double seconds) {
    return static_cast<double>(bytes) / seconds / kMega;
}

std::string against(const char* floor, double value, const char* unit) {
    char text[64];
    std::snprintf(text, sizeof(text), "%s, %.2f %s", floor, value, unit);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], kCallsFlag) == 0) {
        return runCallingClient(argc, argv);
    }
    if (argc != 2) {
        std::fprintf(stderr, "usage: corvane-bench BIN_DIR\n");
        return 2;
    }
    std::string binaries = argv[1];
    ::signal(SIGPIPE, SIG_IGN);
    Launcher launcher;
    TempFolder folder;
    std::string emptyProgram = compileEmptyProgram(launcher, folder.path());
    // The idle rows compare two managers in turn: this one, which holds the idle connections,
    // and a quiet one beside it, so that drift over time cannot pass for their cost.
    TempFolder quietFolder;
    PrivateBus quiet(binaries, quietFolder.path());
    PrivateBus bus(binaries, folder.path());
    bus.allowManagerDescriptors(kIdleForCheck + kManagerSpareDescriptors);
    Runs runs(launcher, bus, binaries);
    Runs quietRuns(launcher, quiet, binaries);
    Sample trip = exchangeFloor(kSmallMessage, kSmallMessage);
    const char* tripName = "16 B round trip";
    std::vector<Row> floorRows;
    std::vector<Row> platformRows;
    std::vector<Row> listRows;
    std::vector<Row> memoryRows;
    std::vector<Row> toolRows;

    // The largest listing first, while nothing the manager freed can be reused for its names
    // and hide what they cost.
    pid_t manager = bus.managerPid();
    size_t managerBefore = testing_support::residentKiB(manager);
    double listAlone = 0;
    double listWithIdle = 0;
    for (size_t count : kListedCounts) {
        std::unique_ptr<Background> holder = bus.stub({}, names(count));
        std::string label = "tool: ostrel list, " + std::to_string(count) + " names";
        if (count == kMemoryNames) {
            size_t managerFull = testing_support::residentKiB(manager);
            double perName =
                (static_cast<double>(managerFull) - static_cast<double>(managerBefore)) *
                kBytesPerKiB / static_cast<double>(count);
            memoryRows.push_back({"manager: resident memory with 10000 names",
                                  static_cast<double>(managerFull), "KiB"});
            memoryRows.push_back({"manager: memory per registered name, 10000", perName, "B",
                                  std::nullopt, "",
                                  Goal{Goal::Bound::kAtMost, kBytesPerNameGoal, "B"}});
        }
        std::vector<std::string> list = runs.ostrel({"list"});
        std::vector<double> medians =
            alternated(count >= kManyNames ? kListRepeats : kRepeats,
                       {trip, runs.sample(list, static_cast<double>(count))});
        std::optional<Goal> goal;
        if (count == kMemoryNames) {
            goal = Goal{Goal::Bound::kAtMost, kListNameGoal};
            memoryRows.insert(
                memoryRows.begin(),
                Row{label + ", peak memory", static_cast<double>(runs.takePeakKiB()), "KiB"});
        }
        listRows.insert(listRows.begin(), Row{label + ", per name", medians[1] * kMicro, "us",
                                              medians[1] / medians[0],
                                              against(tripName, medians[0] * kMicro, "us"), goal});
        if (count == kIdleNames) {
            std::unique_ptr<Background> quietHolder = quiet.stub({}, names(count));
            IdleConnections idle(bus.socketPath(), manager, kIdleForList);
            std::vector<double> idleMedians =
                alternated(kListRepeats, {quietRuns.sample(list), runs.sample(list)});
            listAlone = idleMedians[0];
            listWithIdle = idleMedians[1];
        }
    }

    // The platform through its public API, in this process: what a client sees.
    std::unique_ptr<Background> echo = bus.stub({}, {kEchoName});
    corvane::ServiceManager& services = bus.manager();
    {
        String16 echoName(kEchoName);
        sp<corvane::IBinder> target = lookUp(services, kEchoName);
        Parcel none;
        Parcel small;
        small.writeInterfaceToken(String16("corvane.IStub"));
        small.writeInt32(1);
        Parcel reply;
        Sample passing = passingFloor();
        std::vector<double> medians = alternated(
            kRepeats,
            {trip, passing, batchesOf([&] {
                 if (services.lookupService(echoName) == nullptr) {
                     fail("lookup", ENOENT);
                 }
             }),
             batchesOf([&] {
                 check(target->sendTransaction(corvane::kInterfaceQueryCode, none, &reply, 0),
                       "interface query");
             }),
             batchesOf([&] {
                 transact(target, small, &reply, small.dataSize() + kEchoPrefix, "call");
             })});
        double tripSeconds = medians[0];
        floorRows.push_back(
            {"floor: small round trip, socket pair, 16 B", medians[0] * kMicro, "us"});
        floorRows.push_back(
            {"floor: socket pair made and one end passed", medians[1] * kMicro, "us"});
        platformRows.push_back(
            {"platform: lookup", medians[2] * kMicro, "us", medians[2] / (medians[0] + medians[1]),
             against("round trip + passing", (medians[0] + medians[1]) * kMicro, "us")});
        std::string tripText = against(tripName, tripSeconds * kMicro, "us");
        platformRows.push_back({"platform: interface query", medians[3] * kMicro, "us",
                                medians[3] / tripSeconds, tripText});
        platformRows.push_back(
            {"platform: small call transaction", medians[4] * kMicro, "us",
             medians[4] / tripSeconds, tripText,
             Goal{Goal::Bound::kAtMost, pinned() ? kPinnedCallGoal : kFreeCallGoal}});
    }

    // Busy hosts: clients in processes of their own call one host at once, and a small call
    // meets a host that has a slow transaction in flight from another client.
    {
        std::string self = binaries + "/corvane-bench";
        std::unique_ptr<Background> busy = bus.stub(
            {"--delay", std::to_string(kSlowMs), "--delay-codes", std::to_string(kSlowCode)},
            {kBusyName});
        CallingClient slow(self, kBusyName, kSlowCode, kCallForever);
        slow.awaitReady();
        slow.go();
        sp<corvane::IBinder> idleTarget = lookUp(services, kEchoName);
        sp<corvane::IBinder> busyTarget = lookUp(services, kBusyName);
        Parcel small;
        small.writeInterfaceToken(String16("corvane.IStub"));
        small.writeInt32(1);
        Parcel reply;
        auto callOnce = [&](const sp<corvane::IBinder>& target) {
            return batchesOf([&, target] {
                transact(target, small, &reply, small.dataSize() + kEchoPrefix, "call");
            });
        };
        auto perCall = [&](int clients) {
            return [&, clients] {
                return 1 /
                       callsPerSecond(self, kEchoName, kCallCode, clients, kCallsInAll / clients);
            };
        };
        std::vector<double> medians = alternated(
            kRepeats,
            {callOnce(idleTarget), callOnce(busyTarget), perCall(1), perCall(kConcurrentClients)});
        platformRows.push_back({"platform: small call, 100 ms transaction in flight",
                                medians[1] * kMicro, "us", medians[1] / medians[0],
                                against("small call, idle host", medians[0] * kMicro, "us"),
                                Goal{Goal::Bound::kAtMost, kInFlightGoal}});
        // One CPU can run only one of the clients at a time, so only a free run has a goal.
        std::optional<Goal> concurrentGoal;
        if (!pinned()) {
            concurrentGoal = Goal{Goal::Bound::kAtLeast, kConcurrentGoal};
        }
        platformRows.push_back({"platform: calls per second, 4 client processes", 1 / medians[3],
                                "/s", medians[2] / medians[3],
                                against("1 client process", 1 / medians[2], "/s"), concurrentGoal});
    }

    // Each parcel size has a stub of its own: whether glibc serves a large buffer from pages it
    // already has or from fresh ones, a fault per 4 KiB, depends on what the process allocated
    // before, and a stub that served other sizes first can stay on fresh ones.
    struct ParcelCase {
        const char* floorLabel;
        const char* floorName;
        const char* subject;
        std::vector<std::string> stubOptions = {};
        size_t size;
        size_t replySize;
        size_t floorReplySize;
        std::optional<Goal> goal = std::nullopt;
    };
    const ParcelCase parcelCases[] = {
        {.floorLabel = "floor: 1 MiB echoed, socket pair",
         .floorName = "1 MiB echoed",
         .subject = "platform: 1 MiB parcel echoed",
         .size = kMebibyte,
         .replySize = kMebibyte + kEchoPrefix,
         .floorReplySize = kMebibyte + kEchoPrefix},
        {.floorLabel = "floor: 8 MiB echoed, socket pair",
         .floorName = "8 MiB echoed",
         .subject = "platform: 8 MiB parcel echoed",
         .size = kMaxParcel - kEchoPrefix,
         .replySize = kMaxParcel,
         .floorReplySize = kMaxParcel,
         .goal = Goal{Goal::Bound::kAtLeast, kParcelGoal}},
        // A stub that answers status 0 with an empty reply: the parcel crosses once.
        {.floorLabel = "floor: 8 MiB sent, 16 B answer, socket pair",
         .floorName = "8 MiB sent",
         .subject = "platform: 8 MiB parcel sent, empty reply",
         .stubOptions = {"--status", "0"},
         .size = kMaxParcel,
         .replySize = 0,
         .floorReplySize = kSmallMessage,
         .goal = Goal{Goal::Bound::kAtLeast, kParcelGoal}},
    };
    for (const ParcelCase& parcelCase : parcelCases) {
        std::unique_ptr<Background> stub = bus.stub(parcelCase.stubOptions, {kParcelName});
        sp<corvane::IBinder> target = lookUp(services, kParcelName);
        Parcel parcel = filled(parcelCase.size);
        Parcel reply;
        std::vector<double> medians = alternated(
            kRepeats, {exchangeFloor(parcelCase.size, parcelCase.floorReplySize), batchesOf([&] {
                           transact(target, parcel, &reply, parcelCase.replySize,
                                    parcelCase.subject);
                       })});
        double floorRate = megabytesPerSecond(parcelCase.size, medians[0]);
        floorRows.push_back({parcelCase.floorLabel, floorRate, "MB/s"});
        platformRows.push_back({parcelCase.subject, megabytesPerSecond(parcelCase.size, medians[1]),
                                "MB/s", medians[0] / medians[1],
                                against(parcelCase.floorName, floorRate, "MB/s"), parcelCase.goal});
    }

    std::vector<double> starts =
        alternated(kStartRepeats, {runs.sample({emptyProgram}),
                                   runs.sample(runs.ostrel({"call", kEchoName, "1", "i32", "1"}))});
    floorRows.push_back({"floor: empty C program started", starts[0] * kMilli, "ms"});
    toolRows.push_back({"tool: ostrel call, small", starts[1] * kMilli, "ms", starts[1] / starts[0],
                        against("empty C program", starts[0] * kMilli, "ms"),
                        Goal{Goal::Bound::kAtMost, kToolCallGoal}});

    std::vector<std::string> check = runs.ostrel({"check", kEchoName});
    double checkAlone;
    double checkWithIdle;
    {
        std::unique_ptr<Background> quietEcho = quiet.stub({}, {kEchoName});
        IdleConnections idle(bus.socketPath(), manager, kIdleForCheck);
        std::vector<double> checkMedians =
            alternated(kStartRepeats, {quietRuns.sample(check), runs.sample(check)});
        checkAlone = checkMedians[0];
        checkWithIdle = checkMedians[1];
    }
    toolRows.push_back({"tool: ostrel check, 0 idle connections", checkAlone * kMilli, "ms"});
    toolRows.push_back({"tool: ostrel check, 10000 idle connections", checkWithIdle * kMilli, "ms",
                        checkWithIdle / checkAlone,
                        against("check, 0 idle", checkAlone * kMilli, "ms"),
                        Goal{Goal::Bound::kAtMost, kIdleGoal}});
    toolRows.push_back(
        {"tool: ostrel list, 1000 names, 0 idle connections", listAlone * kMilli, "ms"});
    toolRows.push_back({"tool: ostrel list, 1000 names, 3000 idle connections",
                        listWithIdle * kMilli, "ms", listWithIdle / listAlone,
                        against("list, 0 idle", listAlone * kMilli, "ms"),
                        Goal{Goal::Bound::kAtMost, kIdleGoal}});

    std::printf("%s\n", placement().c_str());
    std::printf(
        "Socket pairs ask for a %d KiB send buffer on both ends, as the manager's do; the "
        "kernel grants %d KiB.\n\n",
        kPlatformSendBuffer / 1024, grantedSendBuffer() / 1024);
    printTableHeader();
    for (const std::vector<Row>* group :
         {&floorRows, &platformRows, &listRows, &memoryRows, &toolRows}) {
        for (const Row& row : *group) {
            printRow(row);
        }
    }
    std::printf(
        "\nA ratio divides by the figure named beside it, measured in this run and placement, in\n"
        "turn with its subject. Medians of %d rounds; %d for listings of %zu names or more, %d\n"
        "for process starts. Tool rows include starting the process. Idle rows alternate with\n"
        "a second manager that holds no idle connection.\n",
        kRepeats, kListRepeats, kManyNames, kStartRepeats);
    return 0;
}
