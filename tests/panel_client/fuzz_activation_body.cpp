// Enrollment replies: an object or a KivError with a message, never a crash; the object serialises
// and reads back unchanged.
#include <QByteArray>
#include <cstddef>
#include <cstdint>

#include "core/errors.h"
#include "fuzz_support.h"
#include "panel/subscription_service.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QByteArray body(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  try {
    const kiv::Json reply = kiv::SubscriptionService::parseActivationBody(body);
    if (!reply.is_object()) __builtin_trap();
    // What enrollment reads from it.
    const auto url = reply.find("subscription_url");
    if (url != reply.end() && url->is_string()) (void)kiv::fromStd(url->get<std::string>());
    kiv::fuzz::checkRoundTrip(reply);
  } catch (const kiv::KivError& e) {
    if (e.message().isEmpty()) __builtin_trap();
  }
  return 0;
}
