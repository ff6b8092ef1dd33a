#pragma once

#include <QString>
#include <optional>

namespace kiv {

// The two ways the client reaches the network. The names are what preferences, the panel's
// "methods" list, the screens and automation use; "vless_reality" and "singbox" are older
// spellings of "direct" that stored preferences may still hold.
enum class TunnelMethod { direct, xhttp };

inline QString methodName(TunnelMethod m) {
  return m == TunnelMethod::xhttp ? QStringLiteral("xhttp") : QStringLiteral("direct");
}

inline std::optional<TunnelMethod> parseMethod(const QString& name) {
  if (name == QLatin1String("xhttp")) return TunnelMethod::xhttp;
  if (name == QLatin1String("direct") || name == QLatin1String("vless_reality") ||
      name == QLatin1String("singbox"))
    return TunnelMethod::direct;
  return std::nullopt;
}

}  // namespace kiv
