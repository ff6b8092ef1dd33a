// Engine configurations reach the protection plan from the panel: no input may crash it, and an
// accepted one must plan again to the same text (the health parts are replaced, not added).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/errors.h"
#include "protection/windows_protection.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool xray = data[0] & 1;
  const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data + 1), static_cast<qsizetype>(size - 1));
  const std::optional<QString> tag = xray ? std::optional<QString>(QStringLiteral("vpn")) : std::nullopt;
  try {
    const auto plan = kiv::WindowsProtectionPlan::create(text, QStringLiteral("tok"), 4000, tag, xray,
                                                         QStringLiteral("probe.kiv.test"));
    const auto again = kiv::WindowsProtectionPlan::create(plan.configText, QStringLiteral("tok"), 4000, tag, xray,
                                                          QStringLiteral("probe.kiv.test"));
    if (again.configText != plan.configText || again.serverAddress != plan.serverAddress) std::abort();
  } catch (const kiv::KivError&) {
  }
  return 0;
}
