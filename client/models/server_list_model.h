#pragma once

#include <QAbstractListModel>
#include <QList>
#include <map>

#include "models/server.h"

namespace kiv {

// The server catalog as a list for views: rows change in place on a latency report or a new
// selection (dataChanged on those rows only); only a different catalog resets the model, so a
// list view keeps its scroll position and delegates.
class ServerListModel final : public QAbstractListModel {
  Q_OBJECT
 public:
  enum Role {
    IdRole = Qt::UserRole + 1,
    NameRole,
    FlagRole,
    CountryRole,
    LatencyRole,  // milliseconds; -1 while unknown
    SelectedRole,
  };
  Q_ENUM(Role)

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
    int latency = -1;
    bool selected = false;
  };
  QList<Row> rows_;
};

}  // namespace kiv
