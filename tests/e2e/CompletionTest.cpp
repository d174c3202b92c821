// The bash completion script, run by bash against a live registry.
#include <gtest/gtest.h>

#include <filesystem>

#include "Bus.h"

namespace testing_support {
namespace {

class Completion : public ::testing::Test {
  protected:
    // The candidates bash would offer for words, the last of which is being completed.
    std::string complete(const std::vector<std::string>& words,
                         std::chrono::milliseconds wait = kDefaultWait) {
        std::string array;
        for (const std::string& word : words) {
            array += " '" + word + "'";
        }
        std::string script = std::string("source '") + COMPLETION_SCRIPT + "'; COMP_WORDS=(" +
                             array + "); COMP_CWORD=" + std::to_string(words.size() - 1) +
                             "; _ostrel; printf '%s\\n' \"${COMPREPLY[@]}\"";
        SpawnOptions options = bus.options();
        std::string binaries = std::filesystem::path(kOstrel).parent_path();
        options.environment.push_back("PATH=" + binaries + ":/usr/bin:/bin");
        // A hung service must outlast the shell's patience, as the real bound does.
        options.environment.push_back(std::string(corvane::kRequestTimeoutVariable) + "=" +
                                      std::to_string(corvane::kDefaultRequestTimeout.count()));
        RunResult result = run({"/bin/bash", "-c", script}, options, wait);
        EXPECT_EQ(result.status, 0) << result;
        return result.out;
    }

    Bus bus;
};

TEST_F(Completion, CommandWords) {
    EXPECT_EQ(complete({"ostrel", ""}), "list\ncheck\ncall\n-h\n");
    EXPECT_EQ(complete({"ostrel", "c"}), "check\ncall\n");
    EXPECT_EQ(complete({"ostrel", "-h", "l"}), "list\n");
}

TEST_F(Completion, ServiceNamesFromTheLiveRegistry) {
    ASSERT_NE(bus.startStub({"demo.alpha", "demo.beta", "other"}), nullptr);
    EXPECT_EQ(complete({"ostrel", "check", "demo"}), "demo.alpha\ndemo.beta\n");
    EXPECT_EQ(complete({"ostrel", "call", ""}), "demo.alpha\ndemo.beta\nother\n");
    EXPECT_EQ(complete({"ostrel", "check", "demo.alpha", ""}), "\n");
}

TEST_F(Completion, ServiceNamesAreLiteralTextOfferedQuoted) {
    // The folder's name needs no quoting, so the path stands as it is in the quoted names.
    const std::string planted = bus.folder() + "/planted";
    ASSERT_NE(bus.startStub({"x.$(touch " + planted + ")", "x.`touch " + planted + "`", "x.*",
                             "x.{a,b}", "~root", "my service", "my$HOME"}),
              nullptr);
    EXPECT_EQ(complete({"ostrel", "check", "x"}), "x.\\$\\(touch\\ " + planted + "\\)\n" +
                                                      "x.\\*\n" + "x.\\`touch\\ " + planted +
                                                      "\\`\n" + "x.\\{a\\,b\\}\n");
    EXPECT_FALSE(std::filesystem::exists(planted)) << "a name ran a command";
    EXPECT_EQ(complete({"ostrel", "call", "~"}), "\\~root\n");
    EXPECT_EQ(complete({"ostrel", "call", "my"}), "my\\ service\nmy\\$HOME\n");
    EXPECT_EQ(complete({"ostrel", "call", "my s"}), "my\\ service\n");
    EXPECT_EQ(complete({"ostrel", "call", "my\\ s"}), "my\\ service\n");
    EXPECT_EQ(complete({"ostrel", "check", "*"}), "\n") << "no name starts with '*'";
}

TEST_F(Completion, AHungServiceHoldsTheShellAtMostTwoSeconds) {
    ASSERT_NE(bus.startStub({"--hang", "asleep"}), nullptr);
    ASSERT_NE(bus.startStub({"awake"}), nullptr);
    // The listing waits for the hung service; completion must give up well before.
    EXPECT_EQ(complete({"ostrel", "check", "a"}, std::chrono::seconds(6)), "\n");
}

// Completion offered nothing while any service hung, even names listed before it: ostrel kept
// its output until the listing ended, after the shell had given up.
TEST_F(Completion, NamesListedBeforeAHungServiceAreOffered) {
    ASSERT_NE(bus.startStub({"awake", "awoken"}), nullptr);
    ASSERT_NE(bus.startStub({"--hang", "zzz"}), nullptr);
    EXPECT_EQ(complete({"ostrel", "check", "a"}, std::chrono::seconds(6)), "awake\nawoken\n");
}

TEST_F(Completion, CallKeywordsValuesAndIntentKeys) {
    EXPECT_EQ(complete({"ostrel", "call", "svc", ""}), "\n") << "the code is free text";
    EXPECT_EQ(complete({"ostrel", "call", "svc", "1", ""}), "i32\ns16\nnull\nintent\n");
    EXPECT_EQ(complete({"ostrel", "call", "svc", "1", "i32", ""}), "\n") << "a value";
    EXPECT_EQ(complete({"ostrel", "call", "svc", "1", "i32", "5", "n"}), "null\n");
    EXPECT_EQ(complete({"ostrel", "call", "svc", "1", "intent", "a"}), "action=\n");
    // A typed argument word ends the intent: a value follows i32, a keyword follows null.
    EXPECT_EQ(complete({"ostrel", "call", "svc", "1", "intent", "action=x", "i32", "c"}), "\n");
    EXPECT_EQ(complete({"ostrel", "call", "svc", "1", "intent", "action=x", "null", "i"}),
              "i32\nintent\n");
    EXPECT_EQ(complete({"ostrel", "call", "svc", "1", "intent", "action=x", "i32", "5", "c"}),
              "\n");
    EXPECT_EQ(complete({"ostrel", "call", "svc", "1", "intent", "type=t", "c"}),
              "component=\ncategories=\n");
}

}  // namespace
}  // namespace testing_support
