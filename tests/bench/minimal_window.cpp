// The baseline for the start-up benchmark: an empty Material window built the same way as kivvpn.
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QQuickWindow>
#include <cstdio>

int main(int argc, char* argv[]) {
  QGuiApplication app(argc, argv);
  QQuickStyle::setStyle(QStringLiteral("Material"));
  QQmlApplicationEngine engine;
  engine.loadData(R"QML(
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
ApplicationWindow {
    width: 420; height: 760; visible: true; title: "baseline"; color: "#0D1117"
    Material.theme: Material.Dark
    Material.accent: Material.Green
    Label { anchors.centerIn: parent; text: "baseline" }
}
)QML");
  if (engine.rootObjects().isEmpty()) return 1;
  auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
  QObject::connect(window, &QQuickWindow::frameSwapped, window, [] {
    static bool once = false;
    if (once) return;
    once = true;
    std::printf("first-frame\n");
    std::fflush(stdout);
  });
  return app.exec();
}
