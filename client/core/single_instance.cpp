#include "core/single_instance.h"

#include <QCryptographicHash>

#ifdef Q_OS_WIN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#if !defined(_WIN32_WINNT) || _WIN32_WINNT < 0x0600
#undef _WIN32_WINNT
#define _WIN32_WINNT 0x0A00  // GetNamedPipeServerProcessId
#endif
#include <windows.h>

#include <memory>

#include "core/single_instance_win32.h"
#else
#include <QLocalSocket>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>
#endif

namespace kiv::single_instance {

QString nameFor(const QString& profileRoot) {
  const QByteArray hash = QCryptographicHash::hash(profileRoot.toUtf8(), QCryptographicHash::Sha256).toHex();
  return QStringLiteral("kivvpn-") + QString::fromLatin1(hash.left(16));
}

namespace {
constexpr char kRaise[] = "raise\n";
}

#ifdef Q_OS_WIN

namespace {

struct HandleCloser {
  void operator()(HANDLE h) const {
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// The user SID of a token, copied into `out`; false when it cannot be read.
bool tokenUser(HANDLE token, std::unique_ptr<BYTE[]>& out) {
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size == 0) return false;
  out = std::make_unique<BYTE[]>(size);
  return GetTokenInformation(token, TokenUser, out.get(), size, &size) != FALSE;
}

// True when the process `pid` runs as the same user as this process. Any failure counts as another
// user: a process we may not even query is not one to obey.
bool processIsSameUser(DWORD pid) {
  HANDLE ownToken = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &ownToken)) return false;
  Handle own(ownToken);
  Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return false;
  HANDLE peerToken = nullptr;
  if (!OpenProcessToken(process.get(), TOKEN_QUERY, &peerToken)) return false;
  Handle peer(peerToken);
  std::unique_ptr<BYTE[]> ownUser, peerUser;
  if (!tokenUser(own.get(), ownUser) || !tokenUser(peer.get(), peerUser)) return false;
  const auto* a = reinterpret_cast<const TOKEN_USER*>(ownUser.get());
  const auto* b = reinterpret_cast<const TOKEN_USER*>(peerUser.get());
  return EqualSid(a->User.Sid, b->User.Sid) != FALSE;
}

}  // namespace

Claim claim(const QString& profileRoot) {
  Claim result;
  const std::wstring scoped = win32::scopedName(nameFor(profileRoot).toStdWString());
  // Without the user's SID no name can be scoped; the listener's answer alone then decides.
  if (scoped.empty()) {
    result.serverName = nameFor(profileRoot);
    return result;
  }
  result.serverName = QString::fromStdWString(scoped);
  HANDLE held = nullptr;
  const win32::Claim got = win32::claim(scoped, held);
  result.running = got == win32::Claim::Running;
  result.squatted = got == win32::Claim::Squatted;
  if (held) result.hold = std::shared_ptr<void>(held, [](void* h) { CloseHandle(h); });
  return result;
}

Peer forwardToRunningInstance(const QString& name, int timeoutMs) {
  const std::wstring path = L"\\\\.\\pipe\\" + name.toStdWString();
  // Identification level only: a pipe server of another user must not be able to impersonate this
  // (elevated) process, which QLocalSocket's default of full impersonation would allow.
  const DWORD flags = SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION;
  HANDLE raw = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, flags, nullptr);
  if (raw == INVALID_HANDLE_VALUE && GetLastError() == ERROR_PIPE_BUSY &&
      WaitNamedPipeW(path.c_str(), static_cast<DWORD>(timeoutMs)))
    raw = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, flags, nullptr);
  if (raw == INVALID_HANDLE_VALUE) return Peer::None;
  Handle pipe(raw);
  ULONG serverPid = 0;
  if (!GetNamedPipeServerProcessId(pipe.get(), &serverPid) || !processIsSameUser(serverPid)) return Peer::OtherUser;
  // Only the foreground process may hand the foreground on: this start (just launched by the
  // user) lets the first one take it before asking it to come forward.
  AllowSetForegroundWindow(serverPid);
  DWORD written = 0;
  WriteFile(pipe.get(), kRaise, DWORD(sizeof kRaise - 1), &written, nullptr);
  return Peer::SameUser;
}

#else

Claim claim(const QString& profileRoot) {
  Claim result;
  result.serverName = nameFor(profileRoot);
  return result;
}

namespace {

// The peer's user from the kernel, never from anything the peer says.
bool peerIsSameUser(int fd) {
#if defined(SO_PEERCRED)
  struct ucred cred {};
  socklen_t length = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof cred) return false;
  return cred.uid == ::geteuid();
#else
  uid_t uid = 0;
  gid_t gid = 0;
  if (::getpeereid(fd, &uid, &gid) != 0) return false;
  return uid == ::geteuid();
#endif
}

}  // namespace

Peer forwardToRunningInstance(const QString& name, int timeoutMs) {
  QLocalSocket socket;
  socket.connectToServer(name);
  if (!socket.waitForConnected(timeoutMs)) return Peer::None;
  if (!peerIsSameUser(int(socket.socketDescriptor()))) {
    socket.abort();
    return Peer::OtherUser;
  }
  socket.write(kRaise, qint64(sizeof kRaise - 1));
  socket.waitForBytesWritten(timeoutMs);
  return Peer::SameUser;
}

#endif

}  // namespace kiv::single_instance
