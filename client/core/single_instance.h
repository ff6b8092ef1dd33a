// One running client per user and profile: a second start asks the first to come forward. The
// name is predictable and, for Windows named pipes, machine-wide, so only a listener that runs as
// the same user is obeyed; anything else answering on the name is ignored.
#pragma once

#include <QString>

namespace kiv::single_instance {

// "kivvpn-" + the first 16 hex digits of SHA-256 over the profile root.
QString nameFor(const QString& profileRoot);

enum class Peer {
  None,       // nobody listens on the name
  SameUser,   // a client of this user: it was asked to come forward
  OtherUser,  // a listener of another user (or one whose user cannot be told): not obeyed
};

// Connects to the listener on `name` and, only when it runs as this user, sends it "raise".
Peer forwardToRunningInstance(const QString& name, int timeoutMs = 500);

}  // namespace kiv::single_instance
