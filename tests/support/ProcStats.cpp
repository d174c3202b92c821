// Reading /proc/PID for descriptor counts and memory.
#include "ProcStats.h"

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace testing_support {

size_t openDescriptors(pid_t pid) {
    size_t count = 0;
    std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (dirent* entry = ::readdir(dir)) {
            // Entries that start with a dot are "." and "..". Every other entry is one open
            // descriptor. A folder that cannot be opened counts 0.
            count += entry->d_name[0] != '.' ? 1 : 0;
        }
        ::closedir(dir);
    }
    return count;
}

size_t descriptorLimit(pid_t pid) {
    std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
    const std::string kRow = "Max open files";
    std::string line;
    while (std::getline(limits, line)) {
        if (line.starts_with(kRow)) {
            size_t soft = 0;
            // The soft limit is the first number after the row name. A value that does not parse
            // as a number leaves 0.
            std::istringstream(line.substr(kRow.size())) >> soft;
            return soft;
        }
    }
    return 0;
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
        // The rest of each other line is skipped, up to 4096 characters, so only the first word of
        // a line is compared to the key.
        status.ignore(4096, '\n');
    }
    return 0;
}

double cpuSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // Fields after the command name, which may hold spaces and ends at the last ')'.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string skipped;
    // The +2 above skips the ')' and the space after it. Skipping fields 3 to 13 leaves utime and
    // stime, fields 14 and 15, to read next.
    for (int field = 3; field < 14; ++field) {
        fields >> skipped;
    }
    double user = 0;
    double system = 0;
    fields >> user >> system;
    // The times are counted in clock ticks. For example, 150 user and 50 system ticks at 100 ticks
    // per second give 2.0 seconds.
    return (user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

namespace {

// Measures until the figure is at most bound or the wait is over; the last figure.
template <typename Measure>
size_t awaitAtMost(Measure measure, size_t bound, std::chrono::milliseconds wait) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    size_t now = measure();
    // The figure is measured once even with a zero wait, then polled every millisecond. The figure
    // returned can still exceed bound when time ran out.
    while (now > bound && std::chrono::steady_clock::now() < deadline) {
        ::usleep(1000);
        now = measure();
    }
    return now;
}

}  // namespace

size_t awaitDescriptorsAtMost(pid_t pid, size_t count, std::chrono::milliseconds wait) {
    return awaitAtMost([pid] { return openDescriptors(pid); }, count, wait);
}

size_t awaitResidentAtMost(pid_t pid, size_t kib, std::chrono::milliseconds wait) {
    return awaitAtMost([pid] { return residentKiB(pid); }, kib, wait);
}

}  // namespace testing_support
