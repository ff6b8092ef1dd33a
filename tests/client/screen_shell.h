// The screens' tests: an enrolled client past the privacy notice with fakes outside, its window
// on demand, and the lookups of items by object name.
#pragma once

#include <QClipboard>
#include <cmath>
#include <QDir>
#include <QQmlComponent>
#include <QRegularExpression>
#include <QFile>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QXmlStreamReader>
#include <gtest/gtest.h>

#include "app.h"
#include "app_tray.h"
#include "controls/bundled_images.h"
#include "controls/tinted_icon.h"
#include "i18n/language.h"
#include "screens/diagnostics_screen_state.h"
#include "screens/settings_screen_state.h"
#include "support/shell_world.h"

namespace kiv::test {

inline SessionDiagnostics session(const char* isoUtc, const char* method, const char* server, qint64 connectMs, qint64 seconds,
                           const char* network = "wifi") {
  SessionDiagnostics s;
  s.timestamp = QDateTime::fromString(QString::fromLatin1(isoUtc), Qt::ISODateWithMs);
  s.method = QString::fromLatin1(method);
  s.server = QString::fromLatin1(server);
  s.networkType = QString::fromLatin1(network);
  s.connectTimeMs = connectMs;
  s.sessionDurationS = seconds;
  return s;
}

// An enrolled client past the privacy notice, with fakes outside; optionally its window. Its
// state() is the shell's state object; its find() also reaches a Repeater's delegates.
struct ScreenShell : ShellWorld {
  ScreenShell() {
    enroll();
    panel->config = fixture("subscription_v1.json");
    timing = VpnStateTiming{};
    startShell();
  }
  ~ScreenShell() {
    if (diagnostics->testGate) diagnostics->testGate->complete();
    if (backend->startGate) backend->startGate->complete();
    pump(5ms);
    engine.reset();
  }
  VpnState& state() { return *root->state(); }
  void engineReports(const QString& status, int code) {
    emit backend->statusChanged({{QStringLiteral("status"), status}, {QStringLiteral("statusCode"), code}});
    pump(5ms);
  }
  // The window with the home route, then the named page pushed.
  void show() {
    engine = std::make_unique<QQmlApplicationEngine>();
    root->build(*engine);
    ASSERT_FALSE(engine->rootObjects().isEmpty());
  }
  // Items by objectName in the visual tree (a Repeater's delegates have no object parent).
  static void collect(QQuickItem* item, const QString& name, QList<QQuickItem*>& out) {
    if (item->objectName() == name) out << item;
    for (QQuickItem* child : item->childItems()) collect(child, name, out);
  }
  QList<QQuickItem*> items(const QString& name) {
    QList<QQuickItem*> out;
    if (QQuickWindow* w = root->window()) collect(w->contentItem(), name, out);
    return out;
  }
  QObject* find(const QString& name) {
    for (int i = 0; i < 200; ++i) {
      if (QQuickWindow* w = root->window()) {
        if (QObject* o = w->findChild<QObject*>(name)) return o;
        if (QObject* o = w->contentItem()->findChild<QObject*>(name)) return o;
        if (const auto found = items(name); !found.isEmpty()) return found.first();
      }
      pump(5ms);
    }
    return nullptr;
  }
  QList<QQuickItem*> visibleItems(const QString& name) {
    QList<QQuickItem*> out;
    for (QQuickItem* item : items(name))
      if (item->isVisible()) out << item;
    return out;
  }
  bool waitUntil(const std::function<bool()>& condition) {
    for (int i = 0; i < 400; ++i) {
      if (condition()) return true;
      pump(5ms);
    }
    return condition();
  }
  // The last visible item of that name once one shows (a message bar), or null.
  QQuickItem* waitVisible(const QString& name) {
    QQuickItem* found = nullptr;
    waitUntil([&] {
      for (QQuickItem* item : visibleItems(name)) found = item;
      return found != nullptr;
    });
    return found;
  }
  void click(const QString& name) {
    QObject* item = find(name);
    ASSERT_TRUE(item) << name.toStdString();
    ASSERT_TRUE(QMetaObject::invokeMethod(item, "clicked")) << name.toStdString();
  }
  void open(const char* page) {
    QObject* stack = find("navStack");
    ASSERT_TRUE(stack);
    click("settingsButton");
    ASSERT_TRUE(waitUntil([&] { return stack->property("currentPage") == "settings" && !stack->property("busy").toBool(); }));
    if (QLatin1String(page) == QLatin1String("diagnostics")) {
      click("diagnosticsRow");
      ASSERT_TRUE(
          waitUntil([&] { return stack->property("currentPage") == "diagnostics" && !stack->property("busy").toBool(); }));
    }
  }

  std::unique_ptr<QQmlApplicationEngine> engine;
};

}  // namespace kiv::test
