// What every panel-body fuzz target checks after a parse: the document serialises, reads back as
// itself and converts to the QML side's variants, whatever its shape.
#pragma once

#include <QVariant>

#include "core/json.h"

namespace kiv::fuzz {

inline void checkRoundTrip(const Json& document) {
  const QByteArray text = dumpJson(document);
  const auto again = parseJson(text);
  if (!again || *again != document) __builtin_trap();
  (void)toVariant(document);
}

}  // namespace kiv::fuzz
