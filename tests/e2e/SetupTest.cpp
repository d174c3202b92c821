// scripts/setup on machines made of stand-in commands: what it finds missing, how it installs
// it, and the one line it stops with when it cannot.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "Process.h"

namespace testing_support {
namespace {

namespace fs = std::filesystem;

constexpr mode_t kRunnable = 0755;
constexpr const char* kPresent = "exit 0";
// The script's "sudo -n" reaches this fake as its first argument. shift drops it, and exec runs
// the rest as if sudo had succeeded.
constexpr const char* kPasswordless = "shift; exec \"$@\"";  // after -n
// Fails the way "sudo -n" does when it would need a password.
constexpr const char* kAsksPassword = "exit 1";
// Appends each apt-get call's arguments, one per line, to apt.log in the machine's folder, which
// aptLog reads back.
constexpr const char* kAptLogs = "echo \"$*\" >>\"$(dirname \"$0\")/apt.log\"";
constexpr const char* kAptFails = "echo 'E: Unable to locate package'; exit 100";

// uid is what the fake id prints. Commands that are not faked or linked do not exist on the
// machine.
struct Machine {
    std::vector<std::string> tools;  // present, answering kPresent
    std::string uid;
    std::string sudo;    // the stand-in's body; none when empty
    std::string aptGet;  // likewise
};

struct Case {
    const char* what;
    Machine machine;
    std::vector<std::string> tasks;
    // The exit status, standard output and standard error of the whole run.
    RunResult expected;
    // Empty when apt-get should never be run.
    std::string aptLog;
};

class Setup : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp fills in the Xs in place. TearDown removes the whole tree, every machine
        // included.
        char pattern[] = "/tmp/ostrel-setup-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
    }
    void TearDown() override { fs::remove_all(root_); }

    // Runs the script on a fresh machine, whose commands are all in one folder.
    RunResult setUp(const Machine& machine, const std::vector<std::string>& tasks) {
        // Each call gets a fresh numbered folder, so fakes and apt.log from one row never reach
        // the next. folder_ keeps naming the last one for aptLog.
        folder_ = root_ + "/" + std::to_string(machines_++);
        fs::create_directory(folder_);
        // The few real commands the script runs besides the ones it looks for.
        for (const char* real : {"env", "mktemp", "rm", "cat", "dirname", "true"}) {
            // PATH holds only this folder, so these links make the few real tools reachable and
            // leave everything else missing.
            fs::create_symlink(fs::path("/usr/bin") / real, folder_ + "/" + real);
        }
        for (const std::string& tool : machine.tools) {
            fake(tool, kPresent);
        }
        fake("id", "echo " + machine.uid);
        if (!machine.sudo.empty()) {
            fake("sudo", machine.sudo);
        }
        if (!machine.aptGet.empty()) {
            fake("apt-get", machine.aptGet);
        }
        std::vector<std::string> argv{"/bin/bash", SETUP_SCRIPT};
        argv.insert(argv.end(), tasks.begin(), tasks.end());
        // PATH is set to the folder alone, so a tool is missing simply by having no file there.
        return run(argv, SpawnOptions{{"PATH=" + folder_}});
    }

    // What apt-get was asked on the last machine, one run a line.
    std::string aptLog() const {
        std::ostringstream text;
        // A machine whose apt-get was never run has no apt.log. Reading it then yields an empty
        // string, which matches rows with an empty aptLog.
        text << std::ifstream(folder_ + "/apt.log").rdbuf();
        return text.str();
    }

  private:
    void fake(const std::string& name, const std::string& body) const {
        std::string path = folder_ + "/" + name;
        // The fakes name bash by absolute path, so they still run though PATH lacks it.
        std::ofstream(path) << "#!/bin/bash\n" << body << "\n";
        ::chmod(path.c_str(), kRunnable);
    }

    std::string root_;
    std::string folder_;
    int machines_ = 0;
};

const std::string kAptRun = "install -y --no-install-recommends ";

// In "each package once", a root machine with no tools and the tasks examples, clang and build
// gets one update and then one install of g++ cmake make pkg-config clang, each named only once.
const std::vector<Case> kCases = {
    {"nothing missing: silent",
     {{"g++", "cmake", "make"}, "1000", "", ""},
     {"build"},
     {0, "", ""},
     ""},
    {"no apt: what it needs, in words",
     {{}, "0", "", ""},
     {"build"},
     {1, "",
      "setup: this system has no apt-get; install a C++20 compiler (GCC 12 or later), CMake "
      "3.20 or later, make and run this again\n"},
     ""},
    {"no sudo: the packages in one line",
     {{"g++", "cmake"}, "1000", "", kAptLogs},
     {"build"},
     {1, "", "setup: missing packages; install them with: sudo apt-get install make\n"},
     ""},
    {"sudo that asks a password: the same line",
     {{"g++", "cmake"}, "1000", kAsksPassword, kAptLogs},
     {"build"},
     {1, "", "setup: missing packages; install them with: sudo apt-get install make\n"},
     ""},
    {"root installs",
     {{"g++", "cmake"}, "0", "", kAptLogs},
     {"build"},
     {0, "setup: installing make\n", ""},
     "update\n" + kAptRun + "make\n"},
    {"passwordless sudo installs",
     {{"g++"}, "1000", kPasswordless, kAptLogs},
     {"build"},
     {0, "setup: installing cmake make\n", ""},
     "update\n" + kAptRun + "cmake make\n"},
    {"each package once, whichever tasks need it",
     {{}, "0", "", kAptLogs},
     {"examples", "clang", "build"},
     {0, "setup: installing g++ cmake make pkg-config clang\n", ""},
     "update\n" + kAptRun + "g++ cmake make pkg-config clang\n"},
    {"a failed install shows apt's words",
     {{"g++", "cmake", "make"}, "0", "", kAptFails},
     {"examples"},
     {1, "setup: installing pkg-config\n",
      "E: Unable to locate package\nsetup: could not install pkg-config\n"},
     ""},
    {"an unknown task",
     {{"g++", "cmake", "make"}, "0", "", ""},
     {"bogus"},
     {2, "", "usage: scripts/setup {build|test|examples|fuzz|clang}...\n"},
     ""},
    {"no task",
     {{}, "0", "", ""},
     {},
     {2, "", "usage: scripts/setup {build|test|examples|fuzz|clang}...\n"},
     ""},
};

TEST_F(Setup, FindsInstallsOrNamesWhatIsMissing) {
    // SCOPED_TRACE adds the row's description to any failure inside the loop.
    for (const Case& row : kCases) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(setUp(row.machine, row.tasks), row.expected);
        EXPECT_EQ(aptLog(), row.aptLog);
    }
}

}  // namespace
}  // namespace testing_support
