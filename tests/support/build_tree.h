// What the worlds that run the build's programs share: the folder of those programs, a free
// loopback port, whether a process lives, a file's text. One header, so that the backend and
// recovery worlds can be included together.
#pragma once

#include <QFile>
#include <QHostAddress>
#include <QString>
#include <QTcpServer>
#include <csignal>
#include <sys/types.h>

namespace kiv::test {

// The build's bin folder (the engine and guard stand-ins): defined by the test program's target.
inline const QString kBin = QStringLiteral(KIV_BUILD_BIN);

// A loopback port no one listened on a moment ago.
inline int freePort() {
  QTcpServer s;
  s.listen(QHostAddress::LocalHost, 0);
  return s.serverPort();
}

inline bool pidAlive(qint64 pid) { return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) == 0; }

// The file's text, empty when it cannot be read.
inline QString readFile(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}
inline QString readText(const QString& path) { return readFile(path); }

}  // namespace kiv::test
