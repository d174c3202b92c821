// Reading /proc/PID for descriptor counts and memory.
#include "ProcStats.h"

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace testing_support {

size_t openDescriptors(pid_t pid) {
    size_t count = 0;
    std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (dirent* entry = ::readdir(dir)) {
            count += entry->d_name[0] != '.' ? 1 : 0;
        }
        ::closedir(dir);
    }
    return count;
}

size_t residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            size_t kib = 0;
            status >> kib;
            return kib;
        }
        status.ignore(4096, '\n');
    }
    return 0;
}

size_t awaitDescriptorsAtMost(pid_t pid, size_t count, std::chrono::milliseconds wait) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    size_t now = openDescriptors(pid);
    while (now > count && std::chrono::steady_clock::now() < deadline) {
        ::usleep(1000);
        now = openDescriptors(pid);
    }
    return now;
}

}  // namespace testing_support
