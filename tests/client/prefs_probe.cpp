// Reads or writes one preference in a separate process: prefs_probe FILE KIND KEY [VALUE...]
#include <QCoreApplication>
#include <QTextStream>

#include "core/json.h"
#include "core/preferences.h"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const QStringList a = app.arguments();
  if (a.size() < 4) return 2;
  kiv::Preferences prefs(a[1]);
  const QString kind = a[2], key = a[3];
  QTextStream out(stdout);
  kiv::Json result;
  if (kind == "list") {
    if (auto v = prefs.getStringList(key)) result = *v;
  } else if (kind == "text") {
    if (auto v = prefs.getString(key)) result = *v;
  } else if (kind == "flag") {
    if (auto v = prefs.getBool(key)) result = *v;
  } else if (kind == "int") {
    if (auto v = prefs.getInt(key)) result = *v;
  } else if (kind == "set-list") {
    prefs.setStringList(key, a.mid(4));
    return 0;
  } else {
    return 2;
  }
  out << QString::fromUtf8(kiv::dumpJson(result)) << "\n";
  return 0;
}
