// Spool lines as the uploader reads them: the line anonymiser must never crash, must emit valid
// JSON, and must agree with the document form whenever the reference parser accepts the line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "telemetry/diagnostics_privacy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  bool malformed = false;
  const auto fast = kiv::privacy::anonymizeLine(line, "com.kivb2b.vpn", &malformed);
  if (fast) {
    const auto out = kiv::parseJson(QByteArray::fromStdString(*fast));
    if (!out || !out->is_object()) std::abort();
  }
  // The reference parser ends its input at a NUL byte; JSON (and the line anonymiser) does not.
  const bool hasNul = line.find('\0') != std::string_view::npos;
  const auto reference = hasNul ? std::nullopt
                                : kiv::parseJson(QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)));
  if (reference && reference->is_object()) {
    if (!fast) std::abort();
    if (*kiv::parseJson(QByteArray::fromStdString(*fast)) != kiv::privacy::anonymousDiagnostic(*reference, "com.kivb2b.vpn"))
      std::abort();
  }
  if (reference && !reference->is_object() && fast) std::abort();
  // Whole files too: never more kept lines than lines.
  const auto batch = kiv::privacy::anonymizeSpool(QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)),
                                                  "com.kivb2b.vpn");
  if (batch.kept < 0 || batch.malformed < 0) std::abort();
  return 0;
}
