// `ostrel list`: every registered service with the interface token it reports.
#include "list.h"

#include "Streams.h"
#include "corvane/Parcel.h"
#include "corvane/Vector.h"

namespace ostrel {

using namespace corvane;

namespace {

constexpr char16_t kFirstPrintable = 0x20;
constexpr char16_t kDelete = 0x7F;
constexpr char kUnprintable = '?';

}  // namespace

String16 fetchInterfaceToken(sp<IBinder> object) {
    if (object == nullptr) {
        return String16();
    }
    Parcel data;
    Parcel reply;
    if (object->sendTransaction(kInterfaceQueryCode, data, &reply, 0) != 0) {
        return String16();
    }
    return reply.readString16();
}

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

void runList(ServiceManager& serviceManager) {
    Vector<String16> names = serviceManager.enumerateServices();
    aout << "Found " << static_cast<unsigned>(names.size()) << " services:" << endl;
    for (size_t i = 0; i < names.size(); ++i) {
        const String16& name = names[i];
        sp<IBinder> service = serviceManager.lookupService(name);
        aout << static_cast<unsigned>(i) << "\t" << narrowToAscii(name) << ": [";
        String16 token = fetchInterfaceToken(service);
        aout << narrowToAscii(token) << "]" << endl;
    }
}

}  // namespace ostrel
