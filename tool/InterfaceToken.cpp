/*
 * Sends an empty interface query to an object and reads its token from the reply only on success.
 */
#include "InterfaceToken.h"

#include "corvane/Parcel.h"

namespace ostrel {

using namespace corvane;

int32_t queryInterfaceToken(const sp<IBinder>& object, String16* token) {
    Parcel data;
    Parcel reply;
    int32_t status = object->sendTransaction(kInterfaceQueryCode, data, &reply, 0);
    *token = status == 0 ? reply.readString16() : String16();
    return status;
}

}  // namespace ostrel
