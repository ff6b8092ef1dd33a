/*
 * Presents the server catalog, the selection and the measured latencies as rows for a view. Row
 * contents change only through sync(), which rebuilds them for a different catalog and otherwise
 * edits them in place. Latency text, colour and the translated country are not stored: data()
 * works them out from the row on each read, so a language change needs only a signal and no new
 * rows.
 */
#include "models/server_list_model.h"

#include <QFontDatabase>

#include "i18n/language.h"

namespace kiv {

ServerListModel::LatencyTone ServerListModel::latencyTone(std::optional<int> ms) {
  if (!ms) return LatencyTone::None;
  // The time-out test has to come before the others: a negative value would otherwise fall below
  // 150 and count as good. 150 and 300 are both fair, 301 is poor.
  if (*ms < 0 || *ms > 300) return LatencyTone::Poor;
  if (*ms >= 150) return LatencyTone::Fair;
  return LatencyTone::Good;
}

QString ServerListModel::latencyText(std::optional<int> ms) {
  if (!ms) return {};
  //: A server's latency test that got no answer in time.
  if (*ms < 0) return tr("timeout");
  //: A latency in milliseconds.
  return tr("%1ms").arg(*ms);
}

QString ServerListModel::latencyColor(std::optional<int> ms) {
  switch (latencyTone(ms)) {
    case LatencyTone::Good: return QStringLiteral("#3FB950");  // green
    case LatencyTone::Fair: return QStringLiteral("#F0883E");  // orange
    case LatencyTone::Poor: return QStringLiteral("#F85149");  // red
    case LatencyTone::None: break;
  }
  return QStringLiteral("transparent");
}

QString ServerListModel::figureFontFamily() { return QFontDatabase::systemFont(QFontDatabase::FixedFont).family(); }

ServerListModel::ServerListModel(QObject* parent) : QAbstractListModel(parent) {
  // Countries and latency words are said in the screen's language.
  connect(Language::instance(), &Language::changed, this, [this] {
    // An empty model has no last row to name, hence the check.
    if (!rows_.isEmpty()) emit dataChanged(index(0), index(static_cast<int>(rows_.size()) - 1), {CountryRole, LatencyTextRole});
  });
}

int ServerListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : rows_.size(); }

QVariant ServerListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.parent().isValid() || index.row() < 0 || index.row() >= rows_.size()) return {};
  const Row& r = rows_[index.row()];
  switch (role) {
    case IdRole: return r.server.id;
    case NameRole: return r.server.name;
    case FlagRole: return r.server.flag;
    case CountryRole: return Language::instance()->countryName(r.server.id, r.server.country);
    case LatencyRole: return r.latency ? QVariant(*r.latency) : QVariant();
    case SelectedRole: return r.selected;
    case LatencyTextRole: return latencyText(r.latency);
    case LatencyColorRole: return latencyColor(r.latency);
    default: return {};
  }
}

QHash<int, QByteArray> ServerListModel::roleNames() const {
  return {{IdRole, "id"},           {NameRole, "name"},         {FlagRole, "flag"},
          {CountryRole, "country"}, {LatencyRole, "latency"},   {SelectedRole, "selected"},
          {LatencyTextRole, "latencyText"}, {LatencyColorRole, "latencyColor"}};
}

void ServerListModel::sync(const QList<Server>& servers, const QString& selectedId,
                           const std::map<QString, int>& latencies) {
  const auto rowFor = [&](const Server& s) {
    const auto it = latencies.find(s.id);
    return Row{s, it == latencies.end() ? std::nullopt : std::optional<int>(it->second), s.id == selectedId};
  };
  bool sameCatalog = servers.size() == rows_.size();
  // Lengths are compared first, so rows_[i] stays in range. Order counts too: the same servers in
  // another order are a different catalog.
  for (qsizetype i = 0; sameCatalog && i < servers.size(); ++i) sameCatalog = servers[i] == rows_[i].server;
  if (!sameCatalog) {
    beginResetModel();
    rows_.clear();
    rows_.reserve(servers.size());
    for (const auto& s : servers) rows_ << rowFor(s);
    endResetModel();
    return;
  }
  // Neighbouring rows that changed the same roles go out as one signal: a full latency report
  // is one dataChanged, not one per server.
  qsizetype runStart = -1;
  QList<int> runRoles;
  // `end` is exclusive: a run begun at row 0 and flushed at 3 reports rows 0 to 2. runRoles keeps
  // its old value, so runStart alone tells whether a run is open.
  const auto flush = [&](qsizetype end) {
    if (runStart < 0) return;
    emit dataChanged(index(static_cast<int>(runStart)), index(static_cast<int>(end - 1)), runRoles);
    runStart = -1;
  };
  for (qsizetype i = 0; i < rows_.size(); ++i) {
    const Row next = rowFor(servers[i]);
    QList<int> roles;
    if (next.latency != rows_[i].latency) roles << LatencyRole << LatencyTextRole << LatencyColorRole;
    if (next.selected != rows_[i].selected) roles << SelectedRole;
    // If latencies change in rows 0, 1, 2 and 4, the unchanged row 3 closes the first run, and
    // views hear of 0 to 2, then of 4. A row with other roles also closes the run, then starts its
    // own.
    if (roles != runRoles || roles.isEmpty()) flush(i);
    if (roles.isEmpty()) continue;
    rows_[i].latency = next.latency;
    rows_[i].selected = next.selected;
    if (runStart < 0) {
      runStart = i;
      runRoles = roles;
    }
  }
  // A run is closed only by a later row, so one that reaches the last row is still open here.
  flush(rows_.size());
}

}  // namespace kiv
