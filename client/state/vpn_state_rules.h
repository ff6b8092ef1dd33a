#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>
#include <optional>

#include "core/json.h"
#include "models/server.h"
#include "protection/vpn_protection.h"
#include "state/enrollment.h"
#include "state/server_catalog.h"
#include "state/user_settings.h"

namespace kiv {

// What the home screen hands to the connect button, and the button's own label rule. A value
// type, so that QML reads its fields by type ("connectButtonView").
struct ConnectButtonView {
  Q_GADGET
  Q_PROPERTY(bool connected MEMBER connected)
  Q_PROPERTY(bool busy MEMBER busy)
  Q_PROPERTY(bool disconnecting MEMBER disconnecting)
  Q_PROPERTY(bool enabled READ enabled)
  Q_PROPERTY(QString labelOverride MEMBER labelOverride)
  Q_PROPERTY(QString label MEMBER label)

 public:
  bool connected = false;
  bool busy = false;
  bool disconnecting = false;
  QString labelOverride;  // empty: none
  QString label;          // the text the button shows
  bool enabled() const { return !busy && !disconnecting; }
  bool operator==(const ConnectButtonView&) const = default;
  QVariantMap toVariant() const;
};

// The state object's pure rules: how engine events read, how names and addresses are formed, what
// the connect button shows. No state: the state object inherits them, so they read as
// `VpnState::...` where tests and screens call them.
struct VpnStateRules {
  static bool _isTransientLiveSwitchError(const QString& text);
  static bool _isXhttpEngineBoundarySwitch(const QString& from, const QString& to) {
    return from == QLatin1String("xhttp") || to == QLatin1String("xhttp");
  }
  static bool isAcceptableSubscriptionUrl(const QString& url) { return Enrollment::isAcceptableSubscriptionUrl(url); }
  struct ParsedStatus {
    QString text;
    int code = 0;
    bool reasserting = false;
  };
  static std::optional<ParsedStatus> _parseStatusEvent(const QVariantMap& event);
  static QString _eventString(const QVariantMap& event, const QString& key);
  static int _statusToCode(const QString& status);
  static QString _mapStatus(const QString& status);
  static QString methodForMode(const QString& mode);
  static bool _isRetiredServerTag(const QString& id) { return ServerCatalog::isRetiredTag(id); }
  static QString _formatServerName(const QString& id) { return ServerCatalog::formatName(id); }
  static std::optional<QList<Server>> parseServersFromConfig(const Json& document, QString* selectorTag) {
    return ServerCatalog::parse(document, selectorTag);
  }
  static std::optional<QString> _resolveSelectorTag(const Json& document, const Json& outbounds) {
    Q_UNUSED(outbounds);  // always the document's own "outbounds"
    return ServerCatalog::resolveSelectorTag(document);
  }
  static QStringList _normalizeAvailableMethods(const QStringList& list, bool allowLegacyDefault = true) {
    return UserSettings::normalizeMethods(list, allowLegacyDefault);
  }
  static QString _normalizeBypassMethod(const QString& method) { return UserSettings::normalizeMethod(method); }
  static bool _sameMethods(const QStringList& a, const QStringList& b) { return a == b; }
  static QString serverCatalogKey(const QString& subscriptionUrl) { return ServerCatalog::storageKey(subscriptionUrl); }
  static ConnectButtonView connectButtonView(int statusCode, bool isReasserting, bool autoReconnectPending,
                                             bool isSwitching, bool killSwitch, VpnProtectionPhase phase);
  // The built-in label of the button when there is no override.
  static QString connectButtonLabel(bool connected, bool busy, bool disconnecting);
  // Whole bytes per second from a number or a speed text ("12.5 KiB/s"); nothing when unreadable.
  static std::optional<qint64> _parseSpeedBytesPerSecond(const QVariant& value);
  // An engine log line reporting that a stream could not be opened.
  static bool _isStreamOpenFailure(const QString& text);
  static QString base64Url(const QString& text) { return ServerCatalog::base64Url(text); }
  static QString _xhttpSubscriptionUrl(const QString& url);
  static QString _redactSubscriptionUrl(const QString& url);
  static QString _xhttpOutboundTag(const Json& document, const QString& serverId);
};

}  // namespace kiv
