// The settings screen: its own state, and the real QML offscreen (the kill-switch row, the
// domain chips, the method card and the language row).
#include <QSet>
#include <QXmlStreamReader>

#include "screen_shell.h"

using namespace kiv;
using namespace kiv::test;

TEST(SettingsScreen, AddDomainActionAndTheVersionText) {
  ScreenShell shell;
  auto gate = makeCompletion();
  SettingsScreenState::setPackageInfoReader([gate]() -> QCoro::Task<PackageInfo> {
    co_await waitFor(gate);
    co_return PackageInfo{"1.4.2", "57"};
  });
  SettingsScreenState view;
  view.setState(&shell.state());
  view.start();
  EXPECT_EQ(view.versionDisplay(), "...");
  gate->complete();
  pump(5ms);
  EXPECT_EQ(view.versionText(), "1.4.2+57");
  EXPECT_EQ(view.versionDisplay(), "1.4.2+57");
  SettingsScreenState::setPackageInfoReader([]() -> QCoro::Task<PackageInfo> { co_return PackageInfo{"0", "0"}; });

  QSignalSpy accepted(&view, &SettingsScreenState::domainAccepted);
  QSignalSpy rejected(&view, &SettingsScreenState::domainRejected);
  const QStringList before = shell.state().bypassDomains();
  // A blank field changes nothing and says what to type; a wrong one says what is wrong and how.
  kiv::waitBlocking(view.addDomainTask("   "));
  EXPECT_EQ(accepted.count(), 0);
  ASSERT_EQ(rejected.count(), 1);
  EXPECT_EQ(rejected.takeFirst().first().toString(), "Type a domain to add, for example example.com.");
  EXPECT_EQ(shell.telemetry->count("setting_changed"), 0);
  kiv::waitBlocking(view.addDomainTask("  not a domain  "));
  ASSERT_EQ(rejected.count(), 1);
  EXPECT_EQ(rejected.first().first().toString(),
            "\"not a domain\" is not a domain. Type a name such as example.com, without http:// or a path.");
  kiv::waitBlocking(view.addDomainTask(" Docs.Example.org "));
  EXPECT_EQ(accepted.count(), 1);
  EXPECT_EQ(shell.state().bypassDomains(), before + QStringList{"docs.example.org"});
}

TEST(SettingsScreenQml, KillSwitchRowIsInertWhileBusyAndTheSetupHintFollowsThePhase) {
  ScreenShell shell;
  shell.show();
  shell.open("settings");
  QObject* sw = shell.find("killSwitchSwitch");
  QObject* row = shell.find("killSwitchRow");
  ASSERT_TRUE(sw && row);
  EXPECT_TRUE(sw->property("enabled").toBool());
  EXPECT_FALSE(sw->property("checked").toBool());
  EXPECT_DOUBLE_EQ(row->property("opacity").toDouble(), 1.0);
  QObject* hint = shell.find("openProtectionSettingsButton");
  ASSERT_TRUE(hint);
  EXPECT_FALSE(hint->property("visible").toBool());

  // A change held by the guard side: the row is dimmed and inert until it ends.
  shell.backend->protectionDelay = 300ms;
  shell.click("killSwitchSwitch");
  ASSERT_TRUE(shell.waitUntil([&] { return shell.state().killSwitchBusy(); }));
  EXPECT_FALSE(sw->property("enabled").toBool());
  EXPECT_DOUBLE_EQ(row->property("opacity").toDouble(), 0.9);
  EXPECT_FALSE(sw->property("checked").toBool());
  ASSERT_TRUE(shell.waitUntil([&] { return !shell.state().killSwitchBusy(); }));
  EXPECT_TRUE(sw->property("enabled").toBool());
  EXPECT_TRUE(sw->property("checked").toBool());
  EXPECT_EQ(shell.backend->calls.filter("setKillSwitch"), QStringList{"setKillSwitch true"});

  // The guard wants the user: the hint appears; pressing it leaves the platform's message.
  shell.backend->protectionDelay = 0ms;
  shell.backend->killSwitchAccepted = false;
  shell.backend->protection = {VpnProtectionPhase::requiresAction, {}};
  kiv::waitBlocking(shell.state().setKillSwitch(false));
  EXPECT_TRUE(sw->property("checked").toBool());
  EXPECT_TRUE(hint->property("visible").toBool());
  shell.click("openProtectionSettingsButton");
  ASSERT_TRUE(shell.waitUntil([&] { return shell.state().hasError(); }));
  EXPECT_EQ(shell.state().errorMessageText(), "Open system VPN settings to finish Kill Switch setup.");
}

TEST(SettingsScreenQml, DomainChipsEmptyNoticeAndTheAddField) {
  ScreenShell shell;
  shell.show();
  kiv::waitBlocking(shell.state().addBypassDomain("b.example"));
  shell.open("settings");
  QObject* notice = shell.find("emptyDomainsNotice");
  QObject* section = shell.find("bypassDomainsSection");
  ASSERT_TRUE(notice && section);
  const auto chips = [&] {
    QStringList out;
    for (QQuickItem* chip : shell.visibleItems("bypassDomainChip")) out << chip->property("domain").toString();
    return out;
  };
  ASSERT_TRUE(shell.waitUntil([&] { return chips().size() == shell.state().bypassDomains().size(); }));
  EXPECT_EQ(chips(), shell.state().bypassDomains());
  EXPECT_FALSE(notice->property("visible").toBool());
  // A domain that fits its row is shown whole (a chip a fraction of a pixel short elides it).
  const QList<QQuickItem*> texts = shell.visibleItems("domainText");
  EXPECT_EQ(texts.size(), chips().size());
  for (QQuickItem* text : texts)
    EXPECT_FALSE(text->property("truncated").toBool()) << text->property("text").toString().toStdString();

  // Typing an invalid domain: the message bar, the text stays.
  QObject* input = shell.find("domainInput");
  ASSERT_TRUE(input);
  input->setProperty("text", " bad domain ");
  shell.click("addDomainButton");
  QQuickItem* bar = shell.waitVisible("settingsMessageBar");
  ASSERT_TRUE(bar);
  EXPECT_EQ(bar->property("text").toString(), "\"bad domain\" is not a domain. Type a name such as example.com, without http:// or a path.");
  EXPECT_EQ(input->property("text").toString(), " bad domain ");

  // Enter with a valid one: the field clears and the chip comes last.
  input->setProperty("text", "New.Example");
  ASSERT_TRUE(QMetaObject::invokeMethod(input, "accepted"));
  ASSERT_TRUE(shell.waitUntil([&] { return input->property("text").toString().isEmpty(); }));
  ASSERT_TRUE(shell.waitUntil([&] { return !chips().isEmpty() && chips().last() == "new.example"; }));

  // Removing every chip shows the notice; extended bypass off hides the section, list kept.
  const QStringList listed = shell.state().bypassDomains();  // a copy: each removal changes the list
  for (const QString& d : listed) kiv::waitBlocking(shell.state().removeBypassDomain(d));
  ASSERT_TRUE(shell.waitUntil([&] { return notice->property("visible").toBool(); }));
  EXPECT_TRUE(chips().isEmpty());
  kiv::waitBlocking(shell.state().addBypassDomain("kept.example"));
  kiv::waitBlocking(shell.state().setAiBypass(false));
  ASSERT_TRUE(shell.waitUntil([&] { return !section->property("visible").toBool(); }));
  EXPECT_EQ(shell.state().bypassDomains(), QStringList{"kept.example"});
  EXPECT_FALSE(shell.find("domainInput")->property("visible").toBool() &&
               qobject_cast<QQuickItem*>(shell.find("domainInput"))->isVisible());
}

TEST(SettingsScreenQml, MethodCardAndInfoRows) {
  ScreenShell shell;
  shell.show();
  shell.open("settings");
  QObject* version = shell.find("appVersionValue");
  ASSERT_TRUE(version);
  ASSERT_TRUE(shell.waitUntil([&] { return version->property("text").toString() != "..."; }));
  EXPECT_TRUE(version->property("text").toString().contains('+'));
  EXPECT_EQ(shell.find("vpnBackendValue")->property("text").toString(), "available");
  QObject* direct = shell.find("methodRow_direct");
  QObject* xhttp = shell.find("methodRow_xhttp");
  ASSERT_TRUE(direct && xhttp);
  EXPECT_TRUE(direct->property("selected").toBool());
  EXPECT_TRUE(xhttp->property("enabled").toBool());

  // A tap on the other method switches to it; the marks follow the state object.
  shell.click("methodRow_xhttp");
  ASSERT_TRUE(shell.waitUntil([&] { return shell.state().bypassMethod() == "xhttp" && !shell.state().isSwitching(); }));
  ASSERT_TRUE(shell.waitUntil([&] { return xhttp->property("selected").toBool(); }));
  EXPECT_FALSE(direct->property("selected").toBool());
  EXPECT_EQ(shell.prefs->getString("bypass_method").value_or(""), "xhttp");
}

namespace {
// The English sources of the Russian file.
QSet<QString> translatedSources() {
  QSet<QString> out;
  QFile file(QStringLiteral(KIV_CLIENT_DIR "/i18n/kivvpn_ru.ts"));
  if (!file.open(QIODevice::ReadOnly)) return out;
  QXmlStreamReader xml(&file);
  while (!xml.atEnd())
    if (xml.readNext() == QXmlStreamReader::StartElement && xml.name() == QLatin1String("source"))
      out << xml.readElementText();
  return out;
}

void collectTexts(QQuickItem* item, QStringList& out) {
  for (const char* property : {"text", "title", "placeholderText"}) {
    const QVariant v = item->property(property);
    if (v.typeId() == QMetaType::QString && !v.toString().isEmpty()) out << v.toString();
  }
  for (QQuickItem* child : item->childItems()) collectTexts(child, out);
}
}  // namespace

// The language row on the settings screen redraws at once every screen in the stack (home under
// it, diagnostics above it) and the tray, without a restart; English comes back the same way.
TEST(SettingsScreenQml, ChoosingALanguageRedrawsEveryScreenAtOnce) {
  ScreenShell shell;
  auto p = shell.prefs;
  Language::instance()->start(nullptr, [p] { return p; });
  Language::setSystemUiLanguagesForTest([] { return QStringList{"en-US"}; });
  shell.show();
  shell.open("diagnostics");
  const QSet<QString> sources = translatedSources();
  ASSERT_GT(sources.size(), 50);
  const auto texts = [&] {
    QStringList out;
    collectTexts(shell.root->window()->contentItem(), out);
    return out;
  };
  const QStringList english = texts();
  for (const char* expected : {"Settings", "Diagnostics", "Kill Switch", "Current Session", "Network"})
    EXPECT_TRUE(english.contains(QLatin1String(expected))) << expected;

  shell.click("languageRow_ru");
  pump(5ms);
  EXPECT_EQ(shell.prefs->getString(Language::preferenceKey()).value_or(""), "ru");
  const QStringList russian = texts();
  for (const QString& text : english)
    if (sources.contains(text) && text != QLatin1String("VPN")) EXPECT_FALSE(russian.contains(text)) << text.toStdString();
  for (const char* expected : {"Настройки", "Диагностика", "Блокировка без VPN", "Текущий сеанс", "Сеть", "Язык"})
    EXPECT_TRUE(russian.contains(QString::fromUtf8(expected))) << expected;
  EXPECT_TRUE(shell.find("languageRow_ru")->property("selected").toBool());
  EXPECT_TRUE(shell.root->tray()->toolTip().contains(QString::fromUtf8("Отключено"))) << shell.root->tray()->toolTip().toStdString();

  shell.click("languageRow_en");
  pump(5ms);
  QStringList back = texts();
  QStringList before = english;
  back.sort();
  before.sort();
  EXPECT_EQ(back, before);
  Language::instance()->choose("system");
  Language::setSystemUiLanguagesForTest({});
}
