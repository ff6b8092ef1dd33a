#pragma once

#include <QAbstractListModel>
#include <QList>
#include <map>
#include <optional>

#include "models/server.h"

namespace kiv {

// The server catalog as a list for views: rows change in place on a latency report or a new
// selection (one dataChanged per run of neighbouring rows, only the roles that changed); only a
// different catalog resets the model, so a list view keeps its scroll position and delegates.
class ServerListModel final : public QAbstractListModel {
  Q_OBJECT
 public:
  enum Role {
    IdRole = Qt::UserRole + 1,
    NameRole,
    FlagRole,
    CountryRole,
    LatencyRole,  // milliseconds, negative for a time-out; undefined while unknown
    SelectedRole,
    LatencyTextRole,   // "42ms", "timeout", or "" while unknown
    LatencyColorRole,  // the colour of that text
  };
  Q_ENUM(Role)

  // The quality a latency is shown with: below 150 ms good, 150 to 300 fair, above or a time-out poor.
  enum class LatencyTone { None, Good, Fair, Poor };
  static LatencyTone latencyTone(std::optional<int> ms);
  static QString latencyText(std::optional<int> ms);
  static QString latencyColor(std::optional<int> ms);
  // The system's fixed-width font family, for latency figures that line up.
  Q_INVOKABLE static QString figureFontFamily();

  // No default constructor: QML must not create one (and a final class cannot be a QML element).
  explicit ServerListModel(QObject* parent);

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  // Brings the rows in line with the state object's catalog, selection and latencies.
  void sync(const QList<Server>& servers, const QString& selectedId, const std::map<QString, int>& latencies);

 private:
  struct Row {
    Server server;
    std::optional<int> latency;
    bool selected = false;
  };
  QList<Row> rows_;
};

}  // namespace kiv
