// Stopping what the benchmark started when it cannot go on.
#include "Failure.h"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

namespace bench {

namespace {

std::vector<pid_t> gChildren;
std::string gFolder;

}  // namespace

void trackChild(pid_t pid) {
    gChildren.push_back(pid);
}

void untrackChild(pid_t pid) {
    std::erase(gChildren, pid);
}

void trackFolder(const std::string& folder) {
    gFolder = folder;
}

void fail(const std::string& what, int error) {
    std::fprintf(stderr, "corvane-bench: %s: %s\n", what.c_str(), std::strerror(error));
    for (pid_t child : gChildren) {
        ::kill(child, SIGTERM);
    }
    // The manager removes its socket as it goes, which must not race the folder's removal.
    for (pid_t child : gChildren) {
        ::waitpid(child, nullptr, 0);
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

}  // namespace bench
