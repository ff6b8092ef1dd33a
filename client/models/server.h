#pragma once

#include <QMetaType>
#include <QObject>
#include <QString>
#include <QVariantMap>

namespace kiv {

// A value type, so that QML reads a server's fields by type ("server").
struct Server {
  Q_GADGET
  Q_PROPERTY(QString id MEMBER id)
  Q_PROPERTY(QString name MEMBER name)
  Q_PROPERTY(QString flag MEMBER flag)
  Q_PROPERTY(QString country MEMBER country)

 public:
  QString id;
  QString name;
  QString flag;
  QString country;

  // Compares all four fields; ServerListModel::sync relies on it, so a server that is merely
  // renamed counts as a different catalog.
  bool operator==(const Server&) const = default;
  QVariantMap toVariant() const {
    return {{QStringLiteral("id"), id}, {QStringLiteral("name"), name}, {QStringLiteral("flag"), flag},
            {QStringLiteral("country"), country}};
  }
};

inline const QString kDefaultServerId = QStringLiteral("nl-amsterdam");

// not shown as it stands: the country is said in the screen's language (Language::countryName).
inline Server defaultServer() {
  return {kDefaultServerId, QStringLiteral("Amsterdam"), QStringLiteral("🇳🇱"), QStringLiteral("Netherlands")};
}

}  // namespace kiv

Q_DECLARE_METATYPE(kiv::Server)
