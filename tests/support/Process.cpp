// fork/exec with pipes, poll-based reading and kill-on-destruction.
#include "Process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <ostream>
#include <stdexcept>
#include <utility>

extern char** environ;

namespace testing_support {

namespace {

// The child exits with 127 when limits, ids or execve fail, so a failed start looks like a program
// that could not be run.
constexpr int kExecFailed = 127;
// A death by signal is reported as 128 plus its number. SIGKILL, 9, gives 137, so one int covers
// both kinds of end.
constexpr int kSignalBase = 128;

int decodeStatus(int raw) {
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : kSignalBase + WTERMSIG(raw);
}

int remainingMs(Clock::time_point deadline) {
    // The time left is rounded up, so a deadline a fraction of a millisecond away still gets a 1
    // ms poll instead of 0.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// Appends what fd holds now; false once it reached its end.
bool readAvailable(int fd, std::string& into) {
    char chunk[65536];
    for (;;) {
        ssize_t got = ::read(fd, chunk, sizeof(chunk));
        if (got > 0) {
            into.append(chunk, static_cast<size_t>(got));
            continue;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // EAGAIN means the nonblocking pipe is empty but still open, so true. A read of 0 is the
        // end of the stream, and any other error counts as the end too.
        return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

// Programs copied to a folder any uid can enter: the build tree may lie under one that only its
// owner can (a clone in /root), and a test that drops to another uid must still start them.
class ReachableCopies {
  public:
    ~ReachableCopies() {
        // A forked child that exits normally must not take the parent's copies with it.
        if (!folder_.empty() && ::getpid() == owner_) {
            std::error_code ignored;
            std::filesystem::remove_all(folder_, ignored);
        }
    }

    const std::string& of(const std::string& program) {
        auto known = copies_.find(program);
        if (known != copies_.end()) {
            return known->second;
        }
        // The folder is made on first use only, and owner_ records the process that made it.
        if (folder_.empty()) {
            char pattern[] = "/tmp/ostrel-programs-XXXXXX";
            if (::mkdtemp(pattern) == nullptr || ::chmod(pattern, kReachableByAll) < 0) {
                throw std::runtime_error("cannot make a folder for the programs' copies");
            }
            folder_ = pattern;
            owner_ = ::getpid();
        }
        std::string copy = folder_ + "/" + std::filesystem::path(program).filename().string();
        // copy_file fails by throwing if the target exists, so two programs with the same file
        // name cannot share the folder. The map keeps one path from being copied twice.
        std::filesystem::copy_file(program, copy);
        if (::chmod(copy.c_str(), kReachableByAll) < 0) {
            throw std::runtime_error("cannot open " + copy + " to all uids");
        }
        // The map holds the returned string for the life of the object, so c_str pointers taken
        // from it stay valid.
        return copies_.emplace(program, copy).first->second;
    }

  private:
    static constexpr mode_t kReachableByAll = 0755;
    std::string folder_;
    pid_t owner_ = -1;
    std::map<std::string, std::string> copies_;
};

const std::string& reachableByAnyUid(const std::string& program) {
    // Because the object is a function-local static, its destructor removes the copies when the
    // process that made them exits normally.
    static ReachableCopies copies;
    return copies.of(program);
}

}  // namespace

std::ostream& operator<<(std::ostream& stream, const RunResult& result) {
    return stream << "\n  status: " << result.status << "\n  stdout: [" << result.out
                  << "]\n  stderr: [" << result.err << "]";
}

bool operator==(const RunResult& a, const RunResult& b) {
    return a.status == b.status && a.out == b.out && a.err == b.err;
}

Process::Process(const std::vector<std::string>& argv, const SpawnOptions& options) {
    int outPipe[2];
    int errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) < 0 || ::pipe2(errPipe, O_CLOEXEC) < 0) {
        throw std::runtime_error("pipe2 failed");
    }
    // The given entries replace this process's own of the same name.
    auto overridden = [&options](const std::string& entry) {
        // The name keeps its '=', so an entry for PATH= is replaced only by a given PATH=... and
        // not by PATHX=....
        std::string name = entry.substr(0, entry.find('=') + 1);
        return std::any_of(options.environment.begin(), options.environment.end(),
                           [&name](const std::string& given) { return given.starts_with(name); });
    };
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (!overridden(*entry)) {
            environment.emplace_back(*entry);
        }
    }
    // The given entries go last, after the inherited entries that were kept.
    environment.insert(environment.end(), options.environment.begin(), options.environment.end());
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    // A child that drops its uid runs a copy of the program from a folder that every uid can
    // enter.
    if (options.uid && !argv.empty()) {
        args[0] = const_cast<char*>(reachableByAnyUid(argv[0]).c_str());
    }
    args.push_back(nullptr);
    // All argv and environment pointers are built before fork, so the child only calls dup2,
    // setrlimit, the id calls and execve.
    std::vector<char*> env;
    for (const std::string& entry : environment) {
        env.push_back(const_cast<char*>(entry.c_str()));
    }
    env.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ < 0) {
        throw std::runtime_error("fork failed");
    }
    // In the child, stdout and stderr become the pipes' write ends. The O_CLOEXEC originals close
    // at exec, while the dup2 copies stay open.
    if (pid_ == 0) {
        ::dup2(outPipe[1], STDOUT_FILENO);
        ::dup2(errPipe[1], STDERR_FILENO);
        for (const auto& [resource, value] : options.limits) {
            // Soft and hard limits are set to the same value. If one cannot be set, the child ends
            // with 127 before exec.
            rlimit limit{value, value};
            if (::setrlimit(resource, &limit) < 0) {
                ::_exit(kExecFailed);
            }
        }
        // Root's supplementary groups would follow the child otherwise.
        if (options.uid &&
            (::setgroups(0, nullptr) < 0 || ::setgid(options.gid.value_or(*options.uid)) < 0 ||
             ::setuid(*options.uid) < 0)) {
            ::_exit(kExecFailed);
        }
        ::execve(args[0], args.data(), env.data());
        ::_exit(kExecFailed);
    }
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    // Because the parent closed its write ends, a read reaches end of file once the child and
    // anything it started have closed theirs. Nonblocking reads let readAvailable stop when a pipe
    // is empty.
    out_ = outPipe[0];
    err_ = errPipe[0];
    ::fcntl(out_, F_SETFL, O_NONBLOCK);
    ::fcntl(err_, F_SETFL, O_NONBLOCK);
}

// The moved-from object is left with -1 everywhere, so its destructor neither kills nor closes
// anything.
Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      out_(std::exchange(other.out_, -1)),
      err_(std::exchange(other.err_, -1)),
      outBuffer_(std::move(other.outBuffer_)),
      status_(other.status_) {}

Process::~Process() {
    // A process that has not been reaped is killed and waited for, so no child outlives its
    // Process or stays a zombie.
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        int raw;
        ::waitpid(pid_, &raw, 0);
    }
    if (out_ >= 0) {
        ::close(out_);
    }
    if (err_ >= 0) {
        ::close(err_);
    }
}

std::optional<std::string> Process::readLine(std::chrono::milliseconds wait) {
    Clock::time_point deadline = Clock::now() + wait;
    for (;;) {
        // A line that is already buffered is returned first, without polling. Its line end is
        // dropped.
        size_t end = outBuffer_.find('\n');
        if (end != std::string::npos) {
            std::string line = outBuffer_.substr(0, end);
            outBuffer_.erase(0, end + 1);
            return line;
        }
        pollfd pfd{out_, POLLIN, 0};
        if (::poll(&pfd, 1, remainingMs(deadline)) <= 0) {
            return std::nullopt;
        }
        // At end of output, a line still in the buffer is returned on the next pass. A last piece
        // without '\n' is never returned.
        if (!readAvailable(out_, outBuffer_) && outBuffer_.find('\n') == std::string::npos) {
            return std::nullopt;
        }
    }
}

std::string Process::drainError() {
    std::string text;
    // Only what is in the pipe now is read. Text written later needs another call.
    readAvailable(err_, text);
    return text;
}

void Process::signal(int number) {
    if (pid_ > 0 && !status_) {
        ::kill(pid_, number);
        // Nothing delays a SIGKILL: reaped at once, the process counts as stopped by the test
        // rather than as one that failed to stop when the bus goes.
        if (number == SIGKILL) {
            wait();
        }
    }
}

std::optional<int> Process::wait(std::chrono::milliseconds wait) {
    Clock::time_point deadline = Clock::now() + wait;
    while (!status_) {
        int raw;
        // WNOHANG keeps this loop polling each millisecond until the deadline. Once status_ is
        // set, later calls return it without calling waitpid.
        pid_t done = ::waitpid(pid_, &raw, WNOHANG);
        if (done == pid_) {
            status_ = decodeStatus(raw);
            break;
        }
        if (Clock::now() >= deadline) {
            return std::nullopt;
        }
        ::usleep(1000);
    }
    return status_;
}

bool Process::running() {
    // A zero wait checks once. A process that has been reaped counts as not running from then on.
    return !wait(std::chrono::milliseconds(0)).has_value();
}

RunResult run(const std::vector<std::string>& argv, const SpawnOptions& options,
              std::chrono::milliseconds wait) {
    Process process(argv, options);
    // The status stays -1 when the program outlives the deadline. The Process destructor then
    // kills it.
    RunResult result{-1, {}, {}};
    Clock::time_point deadline = Clock::now() + wait;
    bool outOpen = true;
    bool errOpen = true;
    // Both streams are read together so that neither pipe fills and stalls the child.
    while ((outOpen || errOpen) && Clock::now() < deadline) {
        std::vector<pollfd> fds;
        // A stream that has ended gets fd -1, which poll ignores, so only open streams wake it.
        fds.push_back({outOpen ? process.out_ : -1, POLLIN, 0});
        fds.push_back({errOpen ? process.err_ : -1, POLLIN, 0});
        // A timeout or a poll error stops reading and keeps whatever has arrived.
        if (::poll(fds.data(), fds.size(), remainingMs(deadline)) <= 0) {
            break;
        }
        // Any revents, including POLLHUP at the end, leads to a read, which tells whether the
        // stream has ended.
        if (fds[0].revents != 0) {
            outOpen = readAvailable(process.out_, process.outBuffer_);
        }
        if (fds[1].revents != 0) {
            errOpen = readAvailable(process.err_, result.err);
        }
    }
    result.out = std::move(process.outBuffer_);
    // The wait for the exit gets only the time left before the same deadline, so the whole run
    // stays within wait.
    std::optional<int> status = process.wait(std::chrono::milliseconds(remainingMs(deadline)));
    if (status) {
        result.status = *status;
    }
    return result;
}

}  // namespace testing_support
