#pragma once

#include <QString>

namespace kiv {

// A component's log: "[Prefix] message" on the debug console, and the bare message recorded as a
// telemetry component log under the component's lower-case name.
class ComponentLog {
 public:
  ComponentLog(QString prefix, QString component) : prefix_(std::move(prefix)), component_(std::move(component)) {}
  void operator()(const QString& message) const;
  const QString& component() const { return component_; }

 private:
  QString prefix_;
  QString component_;
};

}  // namespace kiv
