#include "screens/settings_screen_state.h"

#include <QDebug>

#include "build_settings.h"
#include "core/async.h"

namespace kiv {

namespace {
struct MethodInfo {
  const char* id;
  const char* icon;
  const char* title;
  const char* description;
};
// The methods the card knows, with their fixed texts.
constexpr MethodInfo kMethods[] = {
    // Titles are names; descriptions are said in the screen's language.
    {"direct", "bolt", "VLESS Reality", QT_TRANSLATE_NOOP("kiv::SettingsScreenState", "Fastest — direct connection, best on WiFi")},
    {"xhttp", "route", "XHTTP (Xray)", QT_TRANSLATE_NOOP("kiv::SettingsScreenState", "Alternative engine for restrictive networks")},
};

const MethodInfo* findMethod(const QString& id) {
  for (const auto& m : kMethods)
    if (id == QLatin1String(m.id)) return &m;
  return nullptr;
}

SettingsScreenState::PackageInfoReader& packageInfoReader() {
  static SettingsScreenState::PackageInfoReader reader = []() -> QCoro::Task<PackageInfo> {
    co_return PackageInfo{QStringLiteral(KIV_VERSION), QStringLiteral(KIV_BUILD_NUMBER)};
  };
  return reader;
}
}  // namespace

QVariantMap MethodRow::toVariant() const {
  return {{QStringLiteral("id"), id},         {QStringLiteral("icon"), icon},
          {QStringLiteral("title"), title},   {QStringLiteral("description"), description},
          {QStringLiteral("available"), available}, {QStringLiteral("selected"), selected}};
}

SettingsScreenState::SettingsScreenState(QObject* parent) : QObject(parent) {}

void SettingsScreenState::setState(VpnState* state) {
  if (state_ == state) return;
  state_ = state;
  emit stateChanged();
}

void SettingsScreenState::setPackageInfoReader(PackageInfoReader reader) { packageInfoReader() = std::move(reader); }

void SettingsScreenState::start() {
  if (started_) return;
  started_ = true;
  spawn(readPackageInfo());
}

QCoro::Task<void> SettingsScreenState::readPackageInfo() {
  QPointer<SettingsScreenState> self(this);
  const PackageInfo info = co_await packageInfoReader()();
  if (!self) co_return;  // the screen closed meanwhile
  versionText_ = info.version + QLatin1Char('+') + info.buildNumber;
  emit versionTextChanged();
}

QString SettingsScreenState::invalidDomainMessage(const QString& text) {
  //: %1 is what the user typed in the add-domain field.
  return tr("\"%1\" is not a domain. Type a name such as example.com, without http:// or a path.").arg(text.trimmed());
}

void SettingsScreenState::addDomain(const QString& text) { spawn(addDomainTask(text)); }

QCoro::Task<void> SettingsScreenState::addDomainTask(QString text) {
  if (!state_) co_return;
  if (text.trimmed().isEmpty()) {
    emit domainRejected(tr("Type a domain to add, for example example.com."));
    co_return;
  }
  QPointer<SettingsScreenState> self(this);
  const bool added = co_await state_->addBypassDomain(text);
  if (!self) co_return;
  if (added) emit domainAccepted();
  else emit domainRejected(invalidDomainMessage(text));
}

void SettingsScreenState::selectMethod(const QString& methodId) {
  if (state_) state_->requestSwitchMethod(methodId);
}

QList<MethodRow> SettingsScreenState::methodRows(const QStringList& availableMethods, const QString& bypassMethod) {
  QList<MethodRow> rows;
  const auto add = [&](const QString& id, bool available) {
    const MethodInfo* info = findMethod(id);
    if (!info) return;
    for (const auto& r : rows)
      if (r.id == id) return;
    MethodRow row;
    row.id = id;
    row.icon = QString::fromLatin1(info->icon);
    row.title = QString::fromUtf8(info->title);
    row.description = tr(info->description);
    //: Added to a connection method's description: %1 is that description.
    if (!available) row.description = tr("%1 — not offered by this subscription").arg(row.description);
    row.available = available;
    row.selected = id == bypassMethod;
    rows << row;
  };
  for (const QString& id : availableMethods) add(id, true);
  if (!availableMethods.contains(bypassMethod)) add(bypassMethod, false);
  return rows;
}

QVariantList SettingsScreenState::methodRowsFor(const QStringList& availableMethods, const QString& bypassMethod) {
  QVariantList out;
  for (const auto& row : methodRows(availableMethods, bypassMethod)) out << row.toVariant();
  return out;
}

}  // namespace kiv
