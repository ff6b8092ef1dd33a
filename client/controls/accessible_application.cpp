#include "controls/accessible_application.h"

#include <QAccessible>
#include <QAccessibleObject>
#include <QCoreApplication>
#include <QGuiApplication>

namespace kiv {

namespace {
QString& applicationName() {
  static QString name;
  return name;
}

class NamedApplication : public QAccessibleApplication {
 public:
  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Name) return applicationName();
    return QAccessibleApplication::text(t);
  }
};

QAccessibleInterface* applicationFactory(const QString&, QObject* object) {
  if (object && object == QCoreApplication::instance()) return new NamedApplication;
  return nullptr;
}
}  // namespace

void installAccessibleApplicationName(const QString& name) {
  const bool first = applicationName().isEmpty();
  applicationName() = name;
  if (first) QAccessible::installFactory(applicationFactory);
}

}  // namespace kiv
