#pragma once

#include <QMetaType>
#include <QString>
#include <QVariantMap>

namespace kiv {

struct Server {
  QString id;
  QString name;
  QString flag;
  QString country;

  bool operator==(const Server&) const = default;
  QVariantMap toVariant() const {
    return {{QStringLiteral("id"), id}, {QStringLiteral("name"), name}, {QStringLiteral("flag"), flag},
            {QStringLiteral("country"), country}};
  }
};

inline const QString kDefaultServerId = QStringLiteral("nl-amsterdam");

inline Server defaultServer() {
  return {kDefaultServerId, QStringLiteral("Amsterdam"), QStringLiteral("🇳🇱"), QStringLiteral("Netherlands")};
}

}  // namespace kiv

Q_DECLARE_METATYPE(kiv::Server)
