#include "models/server_list_model.h"

namespace kiv {

ServerListModel::ServerListModel(QObject* parent) : QAbstractListModel(parent) {}

int ServerListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : rows_.size(); }

QVariant ServerListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.parent().isValid() || index.row() < 0 || index.row() >= rows_.size()) return {};
  const Row& r = rows_[index.row()];
  switch (role) {
    case IdRole: return r.server.id;
    case NameRole: return r.server.name;
    case FlagRole: return r.server.flag;
    case CountryRole: return r.server.country;
    case LatencyRole: return r.latency;
    case SelectedRole: return r.selected;
    default: return {};
  }
}

QHash<int, QByteArray> ServerListModel::roleNames() const {
  return {{IdRole, "id"},           {NameRole, "name"},       {FlagRole, "flag"},
          {CountryRole, "country"}, {LatencyRole, "latency"}, {SelectedRole, "selected"}};
}

void ServerListModel::sync(const QList<Server>& servers, const QString& selectedId,
                           const std::map<QString, int>& latencies) {
  const auto rowFor = [&](const Server& s) {
    const auto it = latencies.find(s.id);
    return Row{s, it == latencies.end() ? -1 : it->second, s.id == selectedId};
  };
  bool sameCatalog = servers.size() == rows_.size();
  for (qsizetype i = 0; sameCatalog && i < servers.size(); ++i) sameCatalog = servers[i] == rows_[i].server;
  if (!sameCatalog) {
    beginResetModel();
    rows_.clear();
    for (const auto& s : servers) rows_ << rowFor(s);
    endResetModel();
    return;
  }
  for (qsizetype i = 0; i < rows_.size(); ++i) {
    const Row next = rowFor(servers[i]);
    QList<int> roles;
    if (next.latency != rows_[i].latency) roles << LatencyRole;
    if (next.selected != rows_[i].selected) roles << SelectedRole;
    if (roles.isEmpty()) continue;
    rows_[i] = next;
    const QModelIndex at = index(static_cast<int>(i));
    emit dataChanged(at, at, roles);
  }
}

}  // namespace kiv
