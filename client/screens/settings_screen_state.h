#pragma once

#include <QObject>
#include <QPointer>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <QCoro/QCoroTask>
#include <functional>

#include "state/vpn_state.h"

namespace kiv {

// The application's package information as the version row shows it.
struct PackageInfo {
  QString version;
  QString buildNumber;
};

// One row of the connection-method card.
struct MethodRow {
  QString id;
  QString icon;  // "bolt" or "route"
  QString title;
  QString description;  // with the "not offered" note when the subscription does not offer it
  bool available = false;
  bool selected = false;
  QVariantMap toVariant() const;
};

// The settings screen's own state: the version text and the add-domain action. Lives as long as
// the screen; every setting itself is read from and changed through the state object.
class SettingsScreenState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(kiv::VpnState* state READ state WRITE setState NOTIFY stateChanged)
  // version + "+" + build number; empty until the package information has been read.
  Q_PROPERTY(QString versionText READ versionText NOTIFY versionTextChanged)
  // What the version row shows: "..." while the version text is empty.
  Q_PROPERTY(QString versionDisplay READ versionDisplay NOTIFY versionTextChanged)

 public:
  explicit SettingsScreenState(QObject* parent = nullptr);

  VpnState* state() const { return state_; }
  void setState(VpnState* state);
  const QString& versionText() const { return versionText_; }
  QString versionDisplay() const { return versionText_.isEmpty() ? QStringLiteral("...") : versionText_; }

  // Starts reading the package information (once).
  Q_INVOKABLE void start();
  // The add-domain action: blank text does nothing; then domainAccepted() or domainRejected(message).
  Q_INVOKABLE void addDomain(const QString& text);
  QCoro::Task<void> addDomainTask(QString text);
  // A tap on an offered method row: the state object's method switch (also for the selected one).
  Q_INVOKABLE void selectMethod(const QString& methodId);

  // The method card's rows, in order: the offered methods the card knows, then the selected one
  // when it is known but not offered.
  static QList<MethodRow> methodRows(const QStringList& availableMethods, const QString& bypassMethod);
  Q_INVOKABLE static QVariantList methodRowsFor(const QStringList& availableMethods, const QString& bypassMethod);
  static QString invalidDomainMessage(const QString& text);

  // Where the package information comes from; tests hold it back.
  using PackageInfoReader = std::function<QCoro::Task<PackageInfo>()>;
  static void setPackageInfoReader(PackageInfoReader reader);

 signals:
  void stateChanged();
  void versionTextChanged();
  void domainAccepted();
  void domainRejected(const QString& message);

 private:
  QCoro::Task<void> readPackageInfo();

  QPointer<VpnState> state_;
  QString versionText_;
  bool started_ = false;
};

}  // namespace kiv
