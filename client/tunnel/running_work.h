#pragma once

#include <bitset>

namespace kiv::tunnel {

// Background work of the connection that runs at most once at a time, next to the machine's
// phase: a second request while one runs is answered by the one that runs.
// The post-connect refresh counts as running for the whole connected period it belongs to.
// The connect sequence, a switch (method, or a stall recovery's restart) and a kill-switch
// change are the running operations the screens show as busy.
enum class Work { init, stallCheck, protectionRefresh, postConnectRefresh, connect, switching, killSwitchChange, count };

class RunningWork {
 public:
  bool runs(Work w) const { return set_.test(index(w)); }
  // Starts `w`; false when it runs already (the caller leaves it to the running one).
  bool begin(Work w) {
    if (runs(w)) return false;
    set_.set(index(w));
    return true;
  }
  void end(Work w) { set_.reset(index(w)); }

 private:
  static constexpr std::size_t index(Work w) { return static_cast<std::size_t>(w); }
  std::bitset<static_cast<std::size_t>(Work::count)> set_;
};

}  // namespace kiv::tunnel
