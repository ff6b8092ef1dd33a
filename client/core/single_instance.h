// One running client per user and profile: a second start asks the first to come forward. The
// name is predictable and, for Windows named pipes, machine-wide, so only a listener that runs as
// the same user is obeyed; anything else answering on the name is ignored. On Windows the claim
// itself is a mutex of the user alone in the session's namespace, named after the session and the
// user's SID: two users (or one user in two sessions) never block each other.
#pragma once

#include <QString>
#include <memory>

namespace kiv::single_instance {

// "kivvpn-" + the first 16 hex digits of SHA-256 over the profile root.
QString nameFor(const QString& profileRoot);

struct Claim {
  bool running = false;   // Windows: another client of this user, profile and session holds it
  bool squatted = false;  // Windows: something that is not such a client holds the name
  QString serverName;     // where the first start listens and a later one forwards to
  std::shared_ptr<void> hold;  // kept for the life of the process
};

// The claim of this start for `profileRoot`. Elsewhere than Windows only `serverName` is set:
// the listener's answer alone decides.
Claim claim(const QString& profileRoot);

enum class Peer {
  None,       // nobody listens on the name
  SameUser,   // a client of this user: it was asked to come forward
  OtherUser,  // a listener of another user (or one whose user cannot be told): not obeyed
};

// Connects to the listener on `name` and, only when it runs as this user, sends it "raise" (on
// Windows after letting it take the foreground, which a background process may not do itself).
Peer forwardToRunningInstance(const QString& name, int timeoutMs = 500);

}  // namespace kiv::single_instance
