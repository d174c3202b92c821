// The object corvane-stub registers under each name: it echoes every transaction, or behaves
// as its command line says.
#pragma once

#include <cstdint>
#include <string>

#include "Options.h"
#include "corvane/Parcel.h"
#include "corvane/ServiceObject.h"

namespace stub {

class StubObject : public corvane::ServiceObject {
  public:
    StubObject(std::string name, const Behaviour& behaviour);

    using ServiceObject::onTransact;

    int32_t onTransact(const corvane::Caller& caller, uint32_t code, const corvane::Parcel& data,
                       corvane::Parcel* reply, uint32_t flags) override;

    // The host answers the query itself, without a thread, unless the stub does something
    // else with it.
    bool answersInterfaceQuery() const override;

  private:
    static void echo(uint32_t code, const corvane::Parcel& data, uint32_t flags,
                     corvane::Parcel* reply);

    // Answers from a thread of its own once the delay is over, leaving the host's free.
    void answerLater(corvane::DeferredReply later, uint32_t code, const corvane::Parcel& data,
                     uint32_t flags);

    std::string name_;
    const Behaviour& behaviour_;
};

}  // namespace stub
