// What ostrel prints for a stub's echo reply, built from the parcel the call should send.
#pragma once

#include <cstdint>
#include <string>

#include "corvane/Parcel.h"

namespace testing_support {

inline constexpr const char* kStubToken = "corvane.IStub";

// A data parcel that starts with token, as every call's does.
corvane::Parcel callData(const char* token = kStubToken);

// "Result: " and the dump of the echo of code, flags 0 and data, with its line end.
std::string echoResult(uint32_t code, const corvane::Parcel& data);

// The dump of parcel as Parcel::print writes it, through a file so that any size fits.
std::string dumpOf(const corvane::Parcel& parcel);

}  // namespace testing_support
