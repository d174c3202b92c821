// The driver: options, command words, check, and a missing service manager.
#include <gtest/gtest.h>

#include "Bus.h"
#include "Echo.h"

namespace testing_support {
namespace {

// Each test gets its own Bus; bus.ostrel(args) runs the command and yields a RunResult compared
// whole, as exit status, standard output and standard error.
class Driver : public ::testing::Test {
  protected:
    Bus bus;
};

// Unlike the messages below, which start with the bare word ostrel, this one starts with kOstrel
// and quotes only the offending letter.
const std::string kInvalidOption = std::string(kOstrel) + ": invalid option -- 'x'\n";

// Usage goes to standard output with status 0 for no words, for -h, -? and --help, and for a lone
// "--"; --help still wins when a command follows it.
TEST_F(Driver, UsageWithoutACommand) {
    EXPECT_EQ(bus.ostrel({}), (RunResult{0, kUsage, ""}));
    EXPECT_EQ(bus.ostrel({"-h"}), (RunResult{0, kUsage, ""}));
    EXPECT_EQ(bus.ostrel({"-?"}), (RunResult{0, kUsage, ""}));
    EXPECT_EQ(bus.ostrel({"--"}), (RunResult{0, kUsage, ""}));
    EXPECT_EQ(bus.ostrel({"--help"}), (RunResult{0, kUsage, ""}));
    EXPECT_EQ(bus.ostrel({"--help", "list"}), (RunResult{0, kUsage, ""}));
}

TEST_F(Driver, VersionIsTheProjects) {
    const RunResult version{0, std::string("ostrel ") + PROJECT_VERSION + "\n", ""};
    EXPECT_EQ(bus.ostrel({"--version"}), version);
    EXPECT_EQ(bus.ostrel({"--version", "list"}), version);
    // After the command word, --version is passed over and the listing runs, here on a bus with no
    // services.
    EXPECT_EQ(bus.ostrel({"list", "--version"}).out, "Found 0 services:\n");
}

TEST_F(Driver, OptionsBeforeTheCommandWinAndAfterItAreIgnored) {
    ASSERT_NE(bus.startStub({"alpha"}), nullptr);
    const std::string listed = listing({{"alpha", kStubToken}});
    // -h before the command prints usage; after it, -h and extra words leave the listing
    // unchanged.
    EXPECT_EQ(bus.ostrel({"-h", "list"}), (RunResult{0, kUsage, ""}));
    EXPECT_EQ(bus.ostrel({"list", "-h"}), (RunResult{0, listed, ""}));
    EXPECT_EQ(bus.ostrel({"--", "list"}), (RunResult{0, listed, ""}));
    EXPECT_EQ(bus.ostrel({"list", "extra", "words"}), (RunResult{0, listed, ""}));
}

TEST_F(Driver, UnrecognisedOptionIsAUsageError) {
    EXPECT_EQ(bus.ostrel({"-x"}), (RunResult{10, kUsage, kInvalidOption}));
    EXPECT_EQ(bus.ostrel({"-h", "-x"}), (RunResult{10, kUsage, kInvalidOption}));
    // One bad letter in a cluster fails the whole line, although -h comes first in it.
    EXPECT_EQ(bus.ostrel({"-hx", "list"}), (RunResult{10, kUsage, kInvalidOption}));
    // Long options match only whole: a prefix, an attached value, a longer word or a third dash is
    // unknown.
    for (const char* option : {"--foo", "--hel", "--help=1", "--versions", "---help"}) {
        EXPECT_EQ(bus.ostrel({option, "list"}),
                  (RunResult{10, kUsage, std::string("ostrel: unknown option ") + option + "\n"}));
    }
    // --version does not end parsing: a later unknown option still makes the line a usage error.
    EXPECT_EQ(bus.ostrel({"--version", "--foo"}),
              (RunResult{10, kUsage, "ostrel: unknown option --foo\n"}));
    // After "--" the word is read as a command, so --help is an unknown command here.
    EXPECT_EQ(bus.ostrel({"--", "--help"}),
              (RunResult{10, kUsage, "ostrel: Unknown command --help\n"}));
}

TEST_F(Driver, WordsThatAreNoCommand) {
    // Command words match case-sensitively, and "-" and the empty string count as words, not
    // options.
    EXPECT_EQ(bus.ostrel({"LIST"}), (RunResult{10, kUsage, "ostrel: Unknown command LIST\n"}));
    EXPECT_EQ(bus.ostrel({"-"}), (RunResult{10, kUsage, "ostrel: Unknown command -\n"}));
    EXPECT_EQ(bus.ostrel({""}), (RunResult{10, kUsage, "ostrel: Unknown command \n"}));
}

// check ends with status 0 whether or not the name is found, and ignores words after the name.
TEST_F(Driver, CheckReportsFoundAndNotFoundWithStatusZero) {
    ASSERT_NE(bus.startStub({"alpha"}), nullptr);
    EXPECT_EQ(bus.ostrel({"check", "alpha"}), (RunResult{0, "Service alpha: found\n", ""}));
    EXPECT_EQ(bus.ostrel({"check", "beta"}), (RunResult{0, "Service beta: not found\n", ""}));
    EXPECT_EQ(bus.ostrel({"check", "alpha", "bar"}), (RunResult{0, "Service alpha: found\n", ""}));
}

TEST_F(Driver, CheckPrintsTheNameAsTyped) {
    // The name is printed byte for byte: the two UTF-8 bytes of é, an unescaped newline, or
    // nothing at all.
    ASSERT_NE(bus.startStub({"caf\xC3\xA9"}), nullptr);
    EXPECT_EQ(bus.ostrel({"check", "caf\xC3\xA9"}),
              (RunResult{0, "Service caf\xC3\xA9: found\n", ""}));
    EXPECT_EQ(bus.ostrel({"check", "bad\nname"}),
              (RunResult{0, "Service bad\nname: not found\n", ""}));
    EXPECT_EQ(bus.ostrel({"check", ""}), (RunResult{0, "Service : not found\n", ""}));
}

TEST_F(Driver, CheckWithoutAName) {
    EXPECT_EQ(bus.ostrel({"check"}),
              (RunResult{10, kUsage, "ostrel: No service specified for check\n"}));
}

// With the manager stopped, even help, version and bad input end with status 20 and no usage, so
// the manager is sought before any word is read.
TEST_F(Driver, EveryCommandLineNeedsTheServiceManager) {
    ASSERT_EQ(bus.stopServiceManager(SIGTERM), 0);
    const RunResult unavailable{20, "", "ostrel: Unable to get default service manager!\n"};
    for (const auto& args : std::vector<std::vector<std::string>>{{},
                                                                  {"-h"},
                                                                  {"--help"},
                                                                  {"--version"},
                                                                  {"-x"},
                                                                  {"list"},
                                                                  {"check", "alpha"},
                                                                  {"call", "alpha", "1"},
                                                                  {"LIST"}}) {
        EXPECT_EQ(bus.ostrel(args), unavailable) << "args: " << ::testing::PrintToString(args);
    }
}

}  // namespace
}  // namespace testing_support
