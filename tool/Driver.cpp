// Options, dispatch to the commands, and the exit status.
#include "Driver.h"

#include <unistd.h>

#include <cstring>

#include "Outcome.h"
#include "Streams.h"
#include "call.h"
#include "check.h"
#include "list.h"

namespace ostrel {

using namespace corvane;

namespace {

// '+' keeps glibc's getopt from moving options that follow the command word.
constexpr const char* kOptions = "+h?";
constexpr const char* kLongOptionPrefix = "--";
constexpr size_t kLongOptionPrefixLength = 2;
constexpr const char* kHelpOption = "--help";
constexpr const char* kVersionOption = "--version";

constexpr const char* kVersionLine = "ostrel " OSTREL_VERSION "\n";

constexpr const char* kUsage =
    "Usage: ostrel [-h|-?]\n"
    "       ostrel list\n"
    "       ostrel check SERVICE\n"
    "       ostrel call SERVICE CODE [i32 INT | s16 STR] ...\n"
    "Options:\n"
    "   i32: Write the integer INT into the send parcel.\n"
    "   s16: Write the UTF-16 string STR into the send parcel.\n";

struct DriverState {
    int cursor = 1;
    bool showUsage = false;
    bool showVersion = false;
    bool badOption = false;
    int exitStatus = kExitSuccess;
};

void apply(Outcome outcome, DriverState& state) {
    switch (outcome) {
        case Outcome::kSuccess:
            break;
        case Outcome::kUsageError:
            state.showUsage = true;
            state.exitStatus = kExitUsageError;
            break;
        case Outcome::kFailure:
            state.exitStatus = kExitUsageError;
            break;
        case Outcome::kManagerFailure:
            state.exitStatus = kExitServiceManagerFailure;
            break;
    }
}

bool isLongOption(const char* word) {
    return std::strncmp(word, kLongOptionPrefix, kLongOptionPrefixLength) == 0 &&
           word[kLongOptionPrefixLength] != '\0';
}

void takeLongOption(Console& console, const char* word, DriverState& state) {
    if (std::strcmp(word, kHelpOption) == 0) {
        state.showUsage = true;
    } else if (std::strcmp(word, kVersionOption) == 0) {
        state.showVersion = true;
    } else {
        console.err << kDiagnosticPrefix << "unknown option " << word << endl;
        state.badOption = true;
        state.showUsage = true;
    }
}

// getopt keeps a pointer into the last command line it read; only a call with optind 0 drops
// it. A call on no options makes that restart without reading a word.
void restartGetopt(char* programName) {
    char* noOptions[] = {programName, nullptr};
    optind = 0;
    (void)getopt(1, noOptions, kOptions);
}

void parseOptions(Console& console, int argc, char** argv, DriverState& state) {
    restartGetopt(argv[0]);
    for (;;) {
        // Long options are matched whole before getopt sees them: getopt alone would read
        // "--help" as a cluster of the letters -, h, e, l and p.
        if (optind < argc && isLongOption(argv[optind])) {
            takeLongOption(console, argv[optind++], state);
            continue;
        }
        // getopt returns '?' both for "-?" and for an unknown option; only the latter sets optopt.
        optopt = 0;
        int option = getopt(argc, argv, kOptions);
        if (option == -1) {
            break;
        }
        if (option == '?' && optopt != 0) {
            state.badOption = true;
        }
        state.showUsage = true;
    }
    state.cursor = optind;
}

void runCommand(ServiceManager& serviceManager, Console& console, int argc, char** argv,
                DriverState& state) {
    const char* command = argv[state.cursor];
    if (std::strcmp(command, "check") == 0) {
        apply(runCheck(serviceManager, console, argc, argv, &state.cursor), state);
    } else if (std::strcmp(command, "list") == 0) {
        apply(runList(serviceManager, console), state);
    } else if (std::strcmp(command, "call") == 0) {
        apply(runCall(serviceManager, console, argc, argv, &state.cursor), state);
    } else {
        console.err << kDiagnosticPrefix << "Unknown command " << command << endl;
        apply(Outcome::kUsageError, state);
    }
}

// Output lost on the way is a failure, whatever the command did.
void checkOutput(Console& console, DriverState& state) {
    console.out.flush();
    if (int error = console.out.writeError(); error != 0) {
        console.err << kDiagnosticPrefix << "write error: " << std::strerror(error) << endl;
        if (state.exitStatus != kExitServiceManagerFailure) {
            state.exitStatus = kExitUsageError;
        }
    }
}

}  // namespace

int runOstrel(int argc, char** argv, ServiceManager& serviceManager, Console& console) {
    DriverState state;
    parseOptions(console, argc, argv, state);
    if (state.badOption) {
        state.exitStatus = kExitUsageError;
    } else if (state.showVersion) {
        console.out << kVersionLine;
    } else if (state.cursor >= argc || state.showUsage) {
        state.showUsage = true;
    } else {
        runCommand(serviceManager, console, argc, argv, state);
    }
    if (state.showUsage) {
        console.out << kUsage;
    }
    checkOutput(console, state);
    return state.exitStatus;
}

}  // namespace ostrel
