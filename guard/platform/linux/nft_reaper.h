// Dynamic filters end with the process that made them, however it ends: a child waits for the
// end of a pipe only this process holds, then empties the session chains.
#pragma once

namespace kiv::guard::lnx {

// Forks the reaper; returns the pipe end to hold until this process ends, or -1.
int startSessionReaper();

}  // namespace kiv::guard::lnx
