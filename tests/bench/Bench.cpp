// corvane-bench: the platform and the tool measured against what the machine allows, as one
// table of medians. Usage: corvane-bench BIN_DIR
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ProcStats.h"
#include "Process.h"
#include "UniqueFd.h"
#include "corvane/Parcel.h"
#include "corvane/ServiceManager.h"

namespace {

using namespace corvane;
using testing_support::Process;
using Clock = std::chrono::steady_clock;

constexpr int kRepeats = 7;
constexpr size_t kSmallMessage = 16;
constexpr size_t kMebibyte = 1u << 20;
constexpr double kMega = 1e6;

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The median over repeats of the seconds per operation of `operations` calls of one.
double perOperation(int operations, const std::function<void()>& one) {
    std::vector<double> samples;
    for (int r = 0; r < kRepeats; ++r) {
        auto start = Clock::now();
        for (int i = 0; i < operations; ++i) {
            one();
        }
        samples.push_back(std::chrono::duration<double>(Clock::now() - start).count() / operations);
    }
    return median(samples);
}

// What a failure must not leave behind, as exit skips the destructors that would stop it.
std::vector<pid_t> gChildren;
std::string gFolder;

[[noreturn]] void fail(const char* what, int error = errno) {
    std::fprintf(stderr, "corvane-bench: %s: %s\n", what, std::strerror(error));
    for (pid_t child : gChildren) {
        ::kill(child, SIGTERM);
    }
    if (!gFolder.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(gFolder, ignored);
    }
    std::exit(1);
}

void check(int32_t status, const char* what) {
    if (status != 0) {
        fail(what, -status);
    }
}

void writeAll(int fd, const uint8_t* bytes, size_t length) {
    while (length > 0) {
        ssize_t put = ::write(fd, bytes, length);
        if (put <= 0) {
            fail("write");
        }
        bytes += put;
        length -= static_cast<size_t>(put);
    }
}

void readAll(int fd, uint8_t* bytes, size_t length) {
    while (length > 0) {
        ssize_t got = ::read(fd, bytes, length);
        if (got <= 0) {
            fail("read");
        }
        bytes += got;
        length -= static_cast<size_t>(got);
    }
}

// A child that echoes fixed-size messages on its end of a socket pair until it closes.
class EchoChild {
  public:
    explicit EchoChild(size_t messageSize) {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) < 0) {
            fail("socketpair");
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ends[0]);
            std::vector<uint8_t> buffer(messageSize);
            for (;;) {
                size_t have = 0;
                while (have < messageSize) {
                    ssize_t got = ::read(ends[1], buffer.data() + have, messageSize - have);
                    if (got <= 0) {
                        ::_exit(0);
                    }
                    have += static_cast<size_t>(got);
                }
                writeAll(ends[1], buffer.data(), messageSize);
            }
        }
        ::close(ends[1]);
        fd_.reset(ends[0]);
    }
    ~EchoChild() {
        fd_.reset();
        ::waitpid(pid_, nullptr, 0);
    }
    int fd() const { return fd_.get(); }

  private:
    pid_t pid_;
    UniqueFd fd_;
};

double floorRoundTrip(size_t size, int operations) {
    EchoChild child(size);
    std::vector<uint8_t> buffer(size, 0x5a);
    return perOperation(operations, [&] {
        writeAll(child.fd(), buffer.data(), size);
        readAll(child.fd(), buffer.data(), size);
    });
}

// A socket pair made and one end passed to another process, which takes it and closes it.
double floorDescriptorPassing(int operations) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) < 0) {
        fail("socketpair");
    }
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ends[0]);
        for (;;) {
            char byte;
            iovec iov{&byte, 1};
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
            msghdr msg{};
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof(control);
            if (::recvmsg(ends[1], &msg, MSG_CMSG_CLOEXEC) <= 0) {
                ::_exit(0);
            }
            if (cmsghdr* c = CMSG_FIRSTHDR(&msg)) {
                int passed;
                std::memcpy(&passed, CMSG_DATA(c), sizeof(int));
                ::close(passed);
            }
            if (byte == 'a') {
                writeAll(ends[1], reinterpret_cast<const uint8_t*>("k"), 1);
            }
        }
    }
    ::close(ends[1]);
    UniqueFd channel(ends[0]);
    int sent = 0;
    double seconds = perOperation(operations, [&] {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) < 0) {
            fail("socketpair");
        }
        UniqueFd kept(pair[0]);
        UniqueFd passed(pair[1]);
        // Every operation in a batch but the last streams; the last waits for the other side.
        char byte = ++sent % operations == 0 ? 'a' : 'p';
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
        int fd = passed.get();
        std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
        if (::sendmsg(channel.get(), &msg, 0) != 1) {
            fail("sendmsg");
        }
        if (byte == 'a') {
            uint8_t ack;
            readAll(channel.get(), &ack, 1);
        }
    });
    channel.reset();
    ::waitpid(pid, nullptr, 0);
    return seconds;
}

// A stub service whose log of calls is read and dropped, so that it never blocks on it.
class Stub {
  public:
    Stub(const std::vector<std::string>& argv, const std::vector<std::string>& environment)
        : process_(argv, testing_support::SpawnOptions{environment, {}}) {
        gChildren.push_back(process_.pid());
        if (process_.readLine(std::chrono::seconds(60)) != "ready") {
            fail("a stub did not start");
        }
        drain_ = std::thread([this] {
            while (process_.readLine(std::chrono::hours(1))) {
            }
        });
    }
    ~Stub() {
        process_.signal(SIGTERM);
        drain_.join();
    }

  private:
    Process process_;
    std::thread drain_;
};

// Runs programs for the bench from a small process forked before the bench grows: Linux counts
// the memory of the process a program is started from in that program's peak, so starting it
// from the bench itself would report the bench's parcels as the program's.
class Launcher {
  public:
    struct Outcome {
        double seconds;
        long peakKiB;
        int status;
    };

    Launcher() {
        int request[2];
        int reply[2];
        if (::pipe2(request, O_CLOEXEC) < 0 || ::pipe2(reply, O_CLOEXEC) < 0) {
            fail("pipe2");
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(request[1]);
            ::close(reply[0]);
            serve(request[0], reply[1]);
            ::_exit(0);
        }
        gChildren.push_back(pid_);
        ::close(request[0]);
        ::close(reply[1]);
        request_.reset(request[1]);
        reply_.reset(reply[0]);
    }
    ~Launcher() {
        request_.reset();
        ::waitpid(pid_, nullptr, 0);
    }

    Outcome run(const std::vector<std::string>& argv) {
        std::string packed;
        for (const std::string& arg : argv) {
            packed += arg;
            packed.push_back('\0');
        }
        auto size = static_cast<uint32_t>(packed.size());
        writeAll(request_.get(), reinterpret_cast<const uint8_t*>(&size), sizeof(size));
        writeAll(request_.get(), reinterpret_cast<const uint8_t*>(packed.data()), packed.size());
        Outcome outcome{};
        readAll(reply_.get(), reinterpret_cast<uint8_t*>(&outcome), sizeof(outcome));
        return outcome;
    }

  private:
    static void serve(int in, int out) {
        uint32_t size;
        while (::read(in, &size, sizeof(size)) == sizeof(size)) {
            std::string packed(size, '\0');
            readAll(in, reinterpret_cast<uint8_t*>(packed.data()), size);
            std::vector<char*> argv;
            for (size_t at = 0; at < packed.size(); at = packed.find('\0', at) + 1) {
                argv.push_back(packed.data() + at);
            }
            argv.push_back(nullptr);
            auto start = Clock::now();
            pid_t pid = ::fork();
            if (pid == 0) {
                // Leading NAME=VALUE words are the program's environment additions.
                char** program = argv.data();
                for (; *program != nullptr && std::strchr(*program, '=') != nullptr; ++program) {
                    ::putenv(*program);
                }
                argv.erase(argv.begin(), argv.begin() + (program - argv.data()));
                int devnull = ::open("/dev/null", O_WRONLY);
                ::dup2(devnull, STDOUT_FILENO);
                ::execv(argv[0], argv.data());
                ::_exit(127);
            }
            int status = 0;
            rusage usage{};
            ::wait4(pid, &status, 0, &usage);
            Outcome outcome{std::chrono::duration<double>(Clock::now() - start).count(),
                            usage.ru_maxrss, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
            writeAll(out, reinterpret_cast<const uint8_t*>(&outcome), sizeof(outcome));
        }
    }

    pid_t pid_;
    UniqueFd request_;
    UniqueFd reply_;
};

struct Bus {
    std::string folder;
    std::string binaries;
    Launcher* launcher;
    std::unique_ptr<Process> manager;
    std::vector<std::string> environment;

    Bus(std::string binDir, Launcher* programs) : binaries(std::move(binDir)), launcher(programs) {
        char pattern[] = "/tmp/ostrel-bench-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) {
            fail("mkdtemp");
        }
        folder = pattern;
        gFolder = folder;
        std::string socket = folder + "/servicemanager";
        environment = {"CORVANE_SERVICE_MANAGER=" + socket};
        ::setenv("CORVANE_SERVICE_MANAGER", socket.c_str(), 1);
        manager = std::make_unique<Process>(
            std::vector<std::string>{binaries + "/corvane-servicemanager", "--socket", socket});
        gChildren.push_back(manager->pid());
        if (manager->readLine() != "ready") {
            fail("the service manager did not start");
        }
    }
    ~Bus() {
        manager.reset();
        std::filesystem::remove_all(folder);
    }

    std::unique_ptr<Stub> stub(const std::vector<std::string>& names) {
        std::vector<std::string> argv{binaries + "/corvane-stub"};
        argv.insert(argv.end(), names.begin(), names.end());
        return std::make_unique<Stub>(argv, environment);
    }

    // Runs ostrel with its output thrown away; the seconds it took and its peak memory in KiB.
    std::pair<double, long> ostrel(const std::vector<std::string>& args) {
        std::vector<std::string> argv = environment;
        argv.push_back(binaries + "/ostrel");
        argv.insert(argv.end(), args.begin(), args.end());
        Launcher::Outcome outcome = launcher->run(argv);
        if (outcome.status != 0) {
            fail(("ostrel " + args[0]).c_str(), EIO);
        }
        return {outcome.seconds, outcome.peakKiB};
    }

    double ostrelMedian(const std::vector<std::string>& args, long* peakKiB = nullptr) {
        std::vector<double> samples;
        for (int r = 0; r < kRepeats; ++r) {
            auto [seconds, peak] = ostrel(args);
            samples.push_back(seconds);
            if (peakKiB != nullptr) {
                *peakKiB = std::max(*peakKiB, peak);
            }
        }
        return median(samples);
    }
};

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

void row(const char* what, double value, const char* unit, const std::string& note = "") {
    std::printf("| %-46s | %12.2f | %-6s | %-34s |\n", what, value, unit, note.c_str());
}

std::string ratio(double value) {
    char text[64];
    std::snprintf(text, sizeof(text), "ratio %.2f", value);
    return text;
}

std::string goal(double value, const char* comparison, double target) {
    bool met = comparison[0] == '<' ? value <= target : value >= target;
    char text[64];
    std::snprintf(text, sizeof(text), "ratio %.2f, goal %s %.1f: %s", value, comparison, target,
                  met ? "met" : "MISSED");
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: corvane-bench BIN_DIR\n");
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    constexpr double kMicro = 1e6;
    Launcher launcher;

    double smallTrip = floorRoundTrip(kSmallMessage, 20000);
    double bigTrip = floorRoundTrip(kMebibyte, 100);
    double passing = floorDescriptorPassing(20000);
    double floorThroughput = kMebibyte / bigTrip / kMega;

    Bus bus(argv[1], &launcher);
    std::unique_ptr<Stub> echo = bus.stub({"bench.echo"});
    sp<ServiceManager> manager = defaultServiceManager();
    if (manager == nullptr) {
        fail("defaultServiceManager");
    }
    String16 echoName("bench.echo");
    double lookup = perOperation(5000, [&] {
        if (manager->lookupService(echoName) == nullptr) {
            fail("lookup");
        }
    });
    sp<IBinder> target = manager->lookupService(echoName);
    Parcel none;
    Parcel reply;
    double query = perOperation(20000, [&] {
        check(target->sendTransaction(kInterfaceQueryCode, none, &reply, 0), "interface query");
    });
    Parcel small;
    small.writeInterfaceToken(String16("corvane.IStub"));
    small.writeInt32(1);
    double call =
        perOperation(20000, [&] { check(target->sendTransaction(1, small, &reply, 0), "call"); });
    Parcel oneMiB = filled(kMebibyte);
    double parcelOne = perOperation(
        100, [&] { check(target->sendTransaction(1, oneMiB, &reply, 0), "1 MiB parcel"); });
    Parcel eightMiB = filled(kMaxParcelSize - 8);
    double parcelEight = perOperation(
        20, [&] { check(target->sendTransaction(1, eightMiB, &reply, 0), "8 MiB parcel"); });
    echo.reset();

    std::printf("| %-46s | %12s | %-6s | %-34s |\n", "measure (median)", "value", "unit",
                "against the floor");
    std::printf("|%s|%s|%s|%s|\n", std::string(48, '-').c_str(), std::string(14, '-').c_str(),
                std::string(8, '-').c_str(), std::string(36, '-').c_str());
    row("floor: small round trip, socket pair", smallTrip * kMicro, "us");
    row("floor: 1 MiB round trip, socket pair", floorThroughput, "MB/s");
    row("floor: socket pair made and one end passed", passing * kMicro, "us");
    row("platform: lookup", lookup * kMicro, "us", ratio(lookup / (smallTrip + passing)));
    row("platform: interface query", query * kMicro, "us", ratio(query / smallTrip));
    row("platform: small call transaction", call * kMicro, "us", goal(call / smallTrip, "<=", 2));
    row("platform: 1 MiB parcel round trip", kMebibyte / parcelOne / kMega, "MB/s",
        ratio(kMebibyte / parcelOne / kMega / floorThroughput));
    row("platform: 8 MiB parcel round trip", kMaxParcelSize / parcelEight / kMega, "MB/s",
        goal(kMaxParcelSize / parcelEight / kMega / floorThroughput, ">=", 0.5));

    pid_t daemon = bus.manager->pid();
    size_t daemonIdle = testing_support::residentKiB(daemon);
    long ostrelPeak = 0;
    for (size_t count : {100, 1000, 10000}) {
        std::unique_ptr<Stub> services = bus.stub(names(count));
        long peak = 0;
        double seconds = bus.ostrelMedian({"list"}, &peak);
        std::string label = "tool: ostrel list, " + std::to_string(count) + " services";
        row(label.c_str(), seconds * 1e3, "ms");
        double perService = seconds / static_cast<double>(count);
        row(("tool: ostrel list per service, " + std::to_string(count)).c_str(),
            perService * kMicro, "us", goal(perService / (2 * smallTrip + passing), "<=", 3));
        if (count == 10000) {
            ostrelPeak = peak;
            size_t daemonFull = testing_support::residentKiB(daemon);
            double perName = (static_cast<double>(daemonFull) - static_cast<double>(daemonIdle)) *
                             1024 / static_cast<double>(count);
            row("tool: peak memory of ostrel list, 10000", static_cast<double>(ostrelPeak), "KiB");
            row("daemon: resident memory with 10000 names", static_cast<double>(daemonFull), "KiB");
            char note[64];
            std::snprintf(note, sizeof(note), "goal < 1024 B/name: %s",
                          perName < 1024 ? "met" : "MISSED");
            row("daemon: memory per registered name", perName, "B", note);
        }
    }
    std::unique_ptr<Stub> one = bus.stub({"bench.echo"});
    double callTool = bus.ostrelMedian({"call", "bench.echo", "1", "i32", "1"});
    row("tool: ostrel call, small (process included)", callTool * 1e3, "ms");
    std::printf(
        "\nEach ratio is against its floor: a lookup against a small round trip plus a descriptor\n"
        "passing; the interface query and the call against a small round trip; the parcels "
        "against\n"
        "the 1 MiB socket-pair throughput; a listed service against two small round trips plus a\n"
        "descriptor passing. Medians of %d runs each.\n",
        kRepeats);
    return 0;
}
