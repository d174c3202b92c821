// The launcher process: a request pipe of argument lists, a reply pipe of outcomes.
#include "Launcher.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>

#include "Failure.h"
#include "WholeIo.h"

namespace bench {

namespace {

// Status the forked child exits with when execv returns, so a program that could not be started
// reports 127 in Outcome::status rather than -1.
constexpr int kExecFailed = 127;

// Runs in the launcher child. Each request is a 4-byte length and then that many bytes of
// NUL-terminated words; each reply is one Outcome. Requests are handled strictly one at a time,
// and the loop returns when the request pipe ends or a reply cannot be written.
void serve(int in, int out) {
    uint32_t size;
    // A plain read: anything short of all four length bytes at once, including end of stream once
    // request_ is closed everywhere, ends the loop.
    while (::read(in, &size, sizeof(size)) == sizeof(size)) {
        std::string packed(size, '\0');
        if (!readWhole(in, reinterpret_cast<uint8_t*>(packed.data()), size)) {
            return;
        }
        std::vector<char*> argv;
        // Each word starts just past the previous NUL. For "A=1\0/bin/x\0" (11 bytes), `at` goes
        // 0, then 4, then 11, where the loop stops, giving {"A=1", "/bin/x"}.
        for (size_t at = 0; at < packed.size(); at = packed.find('\0', at) + 1) {
            argv.push_back(packed.data() + at);
        }
        argv.push_back(nullptr);
        // Taken before fork, so the seconds cover fork, exec, run and reaping.
        auto start = std::chrono::steady_clock::now();
        pid_t pid = ::fork();
        if (pid == 0) {
            char** program = argv.data();
            // Leading NAME=VALUE words go into the environment, and the first word without '='
            // becomes the program path. putenv keeps pointers into the child's copy of packed,
            // which lives until exec.
            for (; *program != nullptr && std::strchr(*program, '=') != nullptr; ++program) {
                ::putenv(*program);
            }
            // Only standard output is discarded; standard error stays as inherited.
            int devnull = ::open("/dev/null", O_WRONLY);
            ::dup2(devnull, STDOUT_FILENO);
            ::execv(*program, program);
            ::_exit(kExecFailed);
        }
        int status = 0;
        // Zeroed so that peakKiB reads 0 when wait4 never fills it in.
        rusage usage{};
        // Only a normal exit of a successfully forked child gives a status; a failed fork or a
        // signal gives -1.
        bool exited = pid > 0 && ::wait4(pid, &status, 0, &usage) == pid && WIFEXITED(status);
        Launcher::Outcome outcome{
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
            usage.ru_maxrss, exited ? WEXITSTATUS(status) : -1};
        if (!writeWhole(out, reinterpret_cast<const uint8_t*>(&outcome), sizeof(outcome))) {
            return;
        }
    }
}

}  // namespace

Launcher::Launcher() {
    int request[2];
    int reply[2];
    if (::pipe2(request, O_CLOEXEC) < 0 || ::pipe2(reply, O_CLOEXEC) < 0) {
        fail("pipe2");
    }
    // The parent keeps the request write end and the reply read end; the child's ends are held in
    // locals, so the parent closes them when the constructor returns.
    request_.reset(request[1]);
    reply_.reset(reply[0]);
    corvane::UniqueFd requests(request[0]);
    corvane::UniqueFd replies(reply[1]);
    pid_ = ::fork();
    if (pid_ < 0) {
        fail("fork");
    }
    if (pid_ == 0) {
        // Without this close the child would itself keep a request write end open, and serve would
        // never see end of stream.
        request_.reset();
        reply_.reset();
        serve(requests.get(), replies.get());
        ::_exit(0);
    }
    trackChild(pid_);
}

Launcher::~Launcher() {
    // Closing the only remaining write end lets serve's read see end of stream, so the child exits
    // and waitpid can return.
    request_.reset();
    ::waitpid(pid_, nullptr, 0);
    untrackChild(pid_);
}

// Blocks until the launcher has reaped the program.
Launcher::Outcome Launcher::run(const std::vector<std::string>& argv) {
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

}  // namespace bench
