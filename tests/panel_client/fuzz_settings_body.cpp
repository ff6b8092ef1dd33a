// Settings-read replies: the normalised settings, null for a non-object, or a KivError with a
// message; never a crash. Both the reply and the result serialise and read back unchanged.
#include <QByteArray>
#include <cstddef>
#include <cstdint>

#include "core/errors.h"
#include "fuzz_support.h"
#include "panel/subscription_service.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QByteArray body(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  try {
    const kiv::Json settings = kiv::SubscriptionService::parseSettingsBody(body);
    if (settings.is_null()) return 0;
    if (!settings.is_object() || !settings["ai_bypass"].is_boolean() || !settings["bypass_domains"].is_array())
      __builtin_trap();
    kiv::fuzz::checkRoundTrip(settings);
    if (auto reply = kiv::parseJson(body)) kiv::fuzz::checkRoundTrip(*reply);
  } catch (const kiv::KivError& e) {
    if (e.message().isEmpty()) __builtin_trap();
  }
  return 0;
}
