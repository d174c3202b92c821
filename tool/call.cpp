// `ostrel call SERVICE CODE ARGS...`: sends one transaction and prints its reply.
#include "call.h"

#include <cerrno>
#include <cstring>
#include <optional>

#include "InterfaceToken.h"
#include "Keywords.h"
#include "Number.h"
#include "Status.h"
#include "Streams.h"
#include "corvane/IBinder.h"
#include "corvane/String16.h"
#include "intent.h"

namespace ostrel {

using namespace corvane;

namespace {

constexpr uint32_t kCallFlags = 0;

// Wraps argv with the caller's cursor, so every take advances the position the caller later reads;
// take never checks atEnd, so each caller tests it first.
struct Arguments {
    int argc;
    char** argv;
    int* cursor;

    bool atEnd() const { return *cursor >= argc; }
    char* take() { return argv[(*cursor)++]; }
};

// Each keyword's writer is entered with the cursor past the keyword.
using Writer = std::string (*)(Arguments&, Parcel&);

std::string writeInteger(Arguments& args, Parcel& data) {
    if (args.atEnd()) {
        return "no integer supplied for 'i32'";
    }
    const char* word = args.take();
    std::optional<uint32_t> value = parseNumber(word);
    if (!value) {
        return invalidInteger(word, kIntegerKeyword);
    }
    // The bit pattern is kept, so i32 4294967295 and i32 -1 write the same value.
    data.writeInt32(static_cast<int32_t>(*value));
    return {};
}

std::string writeString(Arguments& args, Parcel& data) {
    if (args.atEnd()) {
        return "no string supplied for 's16'";
    }
    data.writeString16(String16(args.take()));
    return {};
}

std::string writeNull(Arguments&, Parcel& data) {
    // A null reference is the one object every parcel carries.
    (void)data.writeStrongBinder(nullptr);
    return {};
}

// parseIntent leaves the cursor on the next keyword or on a keyless word; writeCallArguments reads
// that word next, so a keyless one such as '=' is reported as an unknown option.
std::string writeIntent(Arguments& args, Parcel& data) {
    IntentRecord record;
    if (std::string error = parseIntent(args.argc, args.argv, args.cursor, &record);
        !error.empty()) {
        return error;
    }
    writeIntentRecord(data, record);
    return {};
}

struct Keyword {
    const char* word;
    Writer write;
};

// These words must match isCallKeyword's list, since an intent's key=value words end only at a
// word that list knows.
constexpr Keyword kKeywords[] = {
    {kIntegerKeyword, writeInteger},
    {kStringKeyword, writeString},
    {kNullKeyword, writeNull},
    {kIntentKeyword, writeIntent},
};

Writer writerFor(const char* word) {
    for (const Keyword& keyword : kKeywords) {
        if (std::strcmp(word, keyword.word) == 0) {
            return keyword.write;
        }
    }
    return nullptr;
}

// A query that timed out or whose connection broke says nothing about whether the service
// exists; any other failure is a refusal.
bool isLostAnswer(int32_t status) {
    return status == -ETIMEDOUT || status == -ECONNRESET || status == -EPIPE;
}

// The raw number is always shown; strerror text follows only for statuses in the errno range,
// -4095 to -1.
void reportTransactionFailure(TextOutput& err, int32_t status) {
    err << kDiagnosticPrefix << "Transaction failed with status " << std::to_string(status).c_str();
    if (isErrno(status)) {
        err << " (" << statusText(status).c_str() << ")";
    }
    err << endl;
}

}  // namespace

// Each writer consumes the words after its keyword, so 'i32 7 s16 hi' moves the cursor from 0 to
// 4, writing an int32 then a String16.
std::string writeCallArguments(int argc, char** argv, int* cursor, Parcel* data) {
    Arguments args{argc, argv, cursor};
    while (!args.atEnd()) {
        char* word = args.take();
        Writer write = writerFor(word);
        if (write == nullptr) {
            return std::string("unknown option ") + word;
        }
        if (std::string error = write(args, *data); !error.empty()) {
            return error;
        }
    }
    return {};
}

Outcome runCall(ServiceManager& serviceManager, Console& console, int argc, char** argv,
                int* cursor) {
    // Steps past the word "call"; left then counts the words after it, so 'ostrel call foo' with
    // the cursor on 1 gives left 1 and the missing-code message.
    ++*cursor;
    int left = argc - *cursor;
    if (left < 2) {
        console.err << kDiagnosticPrefix
                    << (left == 0 ? "No service specified for call" : "No code specified for call")
                    << endl;
        return Outcome::kUsageError;
    }
    const char* serviceName = argv[(*cursor)++];
    const char* codeText = argv[(*cursor)++];
    // Checked before the lookup, so that a mistyped code reaches neither manager nor service.
    std::optional<uint32_t> code = parseNumber(codeText);
    if (!code) {
        console.err << kDiagnosticPrefix << "invalid code '" << codeText << "'" << endl;
        return Outcome::kUsageError;
    }

    sp<IBinder> target;
    int32_t found = serviceManager.getService(String16(serviceName), &target);
    if (isManagerFailure(found)) {
        return managerFailed(console, found);
    }
    String16 token;
    // Past the manager check found is 0, -ENOENT or -EAGAIN: -EAGAIN is reported as no answer,
    // while -ENOENT leaves token empty and falls through to the does-not-exist message.
    int32_t unanswered = found == -EAGAIN ? found : 0;
    if (found == 0) {
        int32_t queried = queryInterfaceToken(target, &token);
        // Only a timeout or broken connection counts as no answer; any other failed query leaves
        // token empty, as does a service replying with an empty token, and both count as not
        // existing.
        unanswered = isLostAnswer(queried) ? queried : 0;
    }
    if (unanswered != 0) {
        console.err << kDiagnosticPrefix << "Service " << serviceName
                    << " did not answer: " << statusText(unanswered).c_str() << endl;
        return Outcome::kFailure;
    }
    if (token.empty()) {
        console.err << kDiagnosticPrefix << "Service " << serviceName << " does not exist" << endl;
        return Outcome::kFailure;
    }

    Parcel data;
    data.writeInterfaceToken(token);
    // A malformed argument sends nothing: a typo must never become a real call.
    if (std::string error = writeCallArguments(argc, argv, cursor, &data); !error.empty()) {
        console.err << kDiagnosticPrefix << error.c_str() << endl;
        return Outcome::kUsageError;
    }
    Parcel reply;
    int32_t status = target->sendTransaction(*code, data, &reply, kCallFlags);
    // The reply is printed whatever the status, and only then is a nonzero status reported and
    // turned into a failure.
    console.out << "Result: ";
    reply.print(console.out, 0);
    console.out << endl;
    if (status != 0) {
        reportTransactionFailure(console.err, status);
        return Outcome::kFailure;
    }
    return Outcome::kSuccess;
}

}  // namespace ostrel
