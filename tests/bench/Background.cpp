// fork and exec with standard output on /dev/null; standard error stays the benchmark's.
#include "Background.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Failure.h"

namespace bench {

namespace {

constexpr int kExecFailed = 127;

}  // namespace

Background::Background(const std::vector<std::string>& argv) {
    // Built before the fork: the child only execs.
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) {
        fail("fork");
    }
    if (pid_ == 0) {
        int devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(devnull, STDOUT_FILENO);
        ::execv(args[0], args.data());
        ::_exit(kExecFailed);
    }
    trackChild(pid_);
}

Background::~Background() {
    if (!exited_) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    untrackChild(pid_);
}

bool Background::running() {
    if (!exited_ && ::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        exited_ = true;
    }
    return !exited_;
}

}  // namespace bench
