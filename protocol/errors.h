// Errors cross the seam as Windows error codes on both sides.
#pragma once

#include <cstdint>

namespace kiv::guard {

using Error = std::uint32_t;

namespace err {
// Zero lets callers catch a failure with "if (Error e = ...)".
inline constexpr Error kSuccess = 0;
// The POSIX client returns this when nothing listens on the socket, and also when the socket path
// is too long.
inline constexpr Error kFileNotFound = 2;
inline constexpr Error kAccessDenied = 5;
inline constexpr Error kInvalidData = 13;
inline constexpr Error kNotReady = 21;
// errnoCode falls back on this for an errno it does not list.
inline constexpr Error kGenFailure = 31;
inline constexpr Error kInvalidParameter = 87;
inline constexpr Error kCallNotImplemented = 120;
inline constexpr Error kPipeBusy = 231;
// startAndWait does not count this as a failure and goes on to wait for the running state.
inline constexpr Error kServiceAlreadyRunning = 1056;
inline constexpr Error kServiceDoesNotExist = 1060;
inline constexpr Error kServiceNotActive = 1062;
inline constexpr Error kFailedServiceControllerConnect = 1063;
inline constexpr Error kProcessAborted = 1067;
inline constexpr Error kTimeout = 1460;
inline constexpr Error kInvalidState = 5023;
inline constexpr Error kFwpFilterNotFound = 0x80320003u;
inline constexpr Error kFwpAlreadyExists = 0x80320009u;
}  // namespace err

}  // namespace kiv::guard
