// Locals of one run of the connect sequence, shared by its start and its end.
#pragma once

#include <QElapsedTimer>
#include <QString>
#include <optional>

#include "state/vpn_state.h"

namespace kiv {

struct VpnState::ConnectRun {
  quint64 generation = 0;  // the machine's stop serial when the run began
  std::optional<quint64> stopsBeforeStart;  // the machine's engine-stop count when the start was asked
  QString phase = QStringLiteral("pre_check");
  QElapsedTimer overall;
};

}  // namespace kiv
