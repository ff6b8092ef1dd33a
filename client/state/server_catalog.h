#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <map>
#include <optional>

#include "core/json.h"
#include "models/server.h"

namespace kiv {

// The account's servers, the one the user chose, the delays measured for them and the engine's
// selector tag. Knows how a subscription document, a stored catalog and a latency report read;
// says `changed` only when one of its values changed.
class ServerCatalog : public QObject {
  Q_OBJECT

 public:
  explicit ServerCatalog(QObject* parent = nullptr) : QObject(parent) {}

  const QList<Server>& servers() const { return servers_; }
  const QString& selectedId() const { return selectedId_; }
  // The chosen server, else the first one, else the built-in default.
  Server selected() const;
  bool contains(const QString& id) const;
  const std::map<QString, int>& latencies() const { return latencies_; }
  const QString& selectorTag() const { return selectorTag_; }

  void setServers(QList<Server> servers);
  void setSelectedId(const QString& id);
  void setSelectorTag(const QString& tag);
  // Takes a new list; a chosen server it no longer holds gives way to the default one (else the
  // first). Returns the server chosen instead, if it had to choose. One change notice.
  std::optional<Server> adopt(QList<Server> servers);

  // Stores the usable delays of a report; true when something changed.
  bool storeLatencies(const QVariantMap& report);
  // After a group test: every server the report did not answer for (all of them without a
  // report) timed out. True when something changed.
  bool markUnanswered(const std::optional<QVariantMap>& report);
  void markTimedOut(const QString& id);

  QVariantList serversVariant() const;
  QVariantMap latenciesVariant() const;

  // ---- reading documents ----
  static bool isRetiredTag(const QString& id);
  static QString formatName(const QString& id);
  static std::optional<QString> resolveSelectorTag(const Json& document);
  // The servers of a subscription document: its "available_servers", else the members of its
  // selector (whose tag it may update). Nothing when the document holds no catalog.
  static std::optional<QList<Server>> parse(const Json& document, QString* selectorTag);

  // ---- the stored form, one per subscription ----
  static QString base64Url(const QString& text);
  static QString storageKey(const QString& subscriptionUrl);
  QString storedForm() const;
  struct Stored {
    QList<Server> servers;
    QString selectorTag;  // empty: none stored
  };
  // Throws a format error for a malformed text; retired servers are left out.
  static Stored readStored(const QString& text);

 signals:
  void changed();

 private:
  QList<Server> servers_{defaultServer()};
  QString selectedId_ = kDefaultServerId;
  std::map<QString, int> latencies_;
  QString selectorTag_ = QStringLiteral("select");
};

}  // namespace kiv
