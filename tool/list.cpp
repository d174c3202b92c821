// `ostrel list`: every registered service with the interface token it reports.
#include "list.h"

#include <chrono>

#include "Status.h"
#include "Streams.h"
#include "corvane/Vector.h"

namespace ostrel {

using namespace corvane;

namespace {

constexpr char16_t kFirstPrintable = 0x20;
constexpr char16_t kDelete = 0x7F;
constexpr char kUnprintable = '?';

}  // namespace

String8 narrowToAscii(const String16& text) {
    String8 result;
    char character[2] = {0, 0};
    for (size_t i = 0; i < text.size(); ++i) {
        char16_t unit = text[i];
        if (unit == 0) {
            continue;
        }
        character[0] =
            unit >= kFirstPrintable && unit < kDelete ? static_cast<char>(unit) : kUnprintable;
        result.append(character);
    }
    return result;
}

Outcome runList(ServiceManager& serviceManager, Console& console) {
    auto started = std::chrono::steady_clock::now();
    Vector<String16> names;
    if (int32_t status = serviceManager.listServices(&names); status != 0) {
        return managerFailed(console, status);
    }
    console.out << "Found " << static_cast<unsigned>(names.size()) << " services:" << endl;
    // Each line goes out before the listing waits, so that a reader sees what is known even
    // while a service keeps it waiting.
    int32_t status = serviceManager.fetchInterfaceTokens(
        names, started, [&names, &console](size_t index, const String16& token, bool more) {
            console.out << static_cast<unsigned>(index) << "\t" << narrowToAscii(names[index])
                        << ": [" << narrowToAscii(token) << "]" << endl;
            if (!more) {
                console.out.flush();
            }
        });
    return status == 0 ? Outcome::kSuccess : managerFailed(console, status);
}

}  // namespace ostrel
