// `ostrel call SERVICE CODE ARGS...`: sends one transaction and prints its reply.
#include "call.h"

#include <cstdlib>
#include <cstring>

#include "Streams.h"
#include "corvane/IBinder.h"
#include "corvane/String16.h"
#include "intent.h"
#include "list.h"

namespace ostrel {

using namespace corvane;

namespace {

constexpr uint32_t kCallFlags = 0;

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
    data.writeInt32(std::atoi(args.take()));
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

std::string writeIntent(Arguments& args, Parcel& data) {
    writeIntentRecord(data, parseIntent(args.argc, args.argv, args.cursor));
    return {};
}

struct Keyword {
    const char* word;
    Writer write;
};

constexpr Keyword kKeywords[] = {
    {"i32", writeInteger},
    {"s16", writeString},
    {"null", writeNull},
    {"intent", writeIntent},
};

Writer writerFor(const char* word) {
    for (const Keyword& keyword : kKeywords) {
        if (std::strcmp(word, keyword.word) == 0) {
            return keyword.write;
        }
    }
    return nullptr;
}

void reportTransactionFailure(int32_t status) {
    aerr << kDiagnosticPrefix << "Transaction failed with status "
         << std::to_string(status).c_str();
    if (status < 0) {
        aerr << " (" << std::strerror(-status) << ")";
    }
    aerr << endl;
}

}  // namespace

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

Outcome runCall(ServiceManager& serviceManager, int argc, char** argv, int* cursor) {
    ++*cursor;
    int left = argc - *cursor;
    if (left < 2) {
        aerr << kDiagnosticPrefix
             << (left == 0 ? "No service specified for call" : "No code specified for call")
             << endl;
        return Outcome::kUsageError;
    }
    const char* serviceName = argv[(*cursor)++];
    sp<IBinder> target = serviceManager.lookupService(String16(serviceName));
    String16 token = fetchInterfaceToken(target);
    auto code = static_cast<uint32_t>(std::atoi(argv[(*cursor)++]));
    if (target == nullptr || token.empty()) {
        aerr << kDiagnosticPrefix << "Service " << serviceName << " does not exist" << endl;
        return Outcome::kFailure;
    }

    Parcel data;
    data.writeInterfaceToken(token);
    // A malformed argument sends nothing: a typo must never become a real call.
    if (std::string error = writeCallArguments(argc, argv, cursor, &data); !error.empty()) {
        aerr << kDiagnosticPrefix << error.c_str() << endl;
        return Outcome::kUsageError;
    }
    Parcel reply;
    int32_t status = target->sendTransaction(code, data, &reply, kCallFlags);
    aout << "Result: ";
    reply.print(aout, 0);
    aout << endl;
    if (status != 0) {
        reportTransactionFailure(status);
        return Outcome::kFailure;
    }
    return Outcome::kSuccess;
}

}  // namespace ostrel
