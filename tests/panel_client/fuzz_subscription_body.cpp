// Any body from the network ends as a document or a KivError with a message, never a crash; what was
// accepted can be serialised (the cache stores it) and read back unchanged.
#include <QByteArray>
#include <cstddef>
#include <cstdint>

#include "core/errors.h"
#include "fuzz_support.h"
#include "panel/subscription_service.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QByteArray body(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  try {
    const kiv::Json doc = kiv::SubscriptionService::parseSubscriptionBody(body);
    if (!doc.is_object()) __builtin_trap();
    kiv::fuzz::checkRoundTrip(doc);
  } catch (const kiv::KivError& e) {
    if (e.message().isEmpty()) __builtin_trap();
  }
  return 0;
}
