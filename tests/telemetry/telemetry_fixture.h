#pragma once
// A fresh profile per test and small helpers to read what the spool holds.

#include <QCoro/QCoroTask>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <zlib.h>

#include "core/paths.h"
#include "core/preferences.h"
#include "telemetry/telemetry_service.h"
#include "support/temp_profile.h"

namespace kiv::test {

inline std::vector<Json> readRecords(const QString& path) {
  std::vector<Json> out;
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return out;
  for (const QByteArray& line : f.readAll().split('\n')) {
    if (line.trimmed().isEmpty()) continue;
    auto j = parseJson(line);
    out.push_back(j ? *j : Json("<malformed>"));
  }
  return out;
}

inline QByteArray gunzip(const QByteArray& gz) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return {};
  QByteArray out;
  char buf[65536];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.constData()));
  zs.avail_in = static_cast<uInt>(gz.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, static_cast<qsizetype>(sizeof buf - zs.avail_out));
  }
  inflateEnd(&zs);
  return rc == Z_STREAM_END ? out : QByteArray();
}

class TelemetryTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir.isValid()); }

  QString root() const { return dir.path() + QStringLiteral("/kivvpn-telemetry"); }

  TelemetrySettings settings() {
    TelemetrySettings s;
    s.spoolRecheckInterval = std::chrono::milliseconds(0);  // tests change spool files between writes
    s.rootDirectory = root();
    s.version = QStringLiteral("1.4.2");
    s.buildNumber = QStringLiteral("57");
    s.now = [this] { return clock; };
    const QString prefsFile = dir.path() + QStringLiteral("/prefs.ini");
    s.preferences = [prefsFile] { return std::make_shared<Preferences>(prefsFile); };
    return s;
  }

  std::unique_ptr<TelemetryService> start(TelemetrySettings s) {
    auto service = std::make_unique<TelemetryService>(std::move(s));
    QCoro::waitFor(service->init(TelemetryContext{}));
    return service;
  }

  QStringList pending() const {
    QStringList files = QDir(root() + QStringLiteral("/pending")).entryList({QStringLiteral("*.ndjson")}, QDir::Files, QDir::Name);
    for (auto& f : files) f = root() + QStringLiteral("/pending/") + f;
    return files;
  }
  QString current() const { return root() + QStringLiteral("/current.ndjson"); }

  TempProfile dir;
  std::chrono::system_clock::time_point clock =
      std::chrono::system_clock::time_point(std::chrono::milliseconds(1738311302123LL)) + std::chrono::microseconds(456);
};

}  // namespace kiv::test
