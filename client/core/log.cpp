#include "core/log.h"

#include <QDebug>

#include "core/async.h"
#include "core/telemetry.h"

namespace kiv {

void ComponentLog::operator()(const QString& message) const {
  qDebug().noquote() << QStringLiteral("[%1] %2").arg(prefix_, message);
  spawn(telemetry().recordComponentLog(component_, message));
}

}  // namespace kiv
