// Compiled (syntax only) with MinGW-w64 against its own headers: every constant of wfp_defs.h
// that the headers also define must carry the same value, and the enumeration flags that cross
// the platform seam must be the filter engine's own.
#include "platform/win32/win32_common.h"

#include <rpc.h>
#include <fwpmu.h>

#include "platform/win32/wfp_defs.h"

namespace wfp = kiv::guard::wfp;

static_assert(wfp::kRpcAuthnWinnt == RPC_C_AUTHN_WINNT);


// Names these headers do not define today are checked as soon as a release of them does.
#ifdef FWPM_SESSION_FLAG_DYNAMIC
static_assert(wfp::kSessionFlagDynamic == FWPM_SESSION_FLAG_DYNAMIC);
#endif
#ifdef FWPM_PROVIDER_FLAG_PERSISTENT
static_assert(wfp::kProviderFlagPersistent == FWPM_PROVIDER_FLAG_PERSISTENT);
#endif
#ifdef FWPM_SUBLAYER_FLAG_PERSISTENT
static_assert(wfp::kSublayerFlagPersistent == FWPM_SUBLAYER_FLAG_PERSISTENT);
#endif
#ifdef FWPM_FILTER_FLAG_PERSISTENT
static_assert(wfp::kFilterFlagPersistent == FWPM_FILTER_FLAG_PERSISTENT);
#endif
#ifdef FWPM_FILTER_FLAG_BOOTTIME
static_assert(wfp::kFilterFlagBoottime == FWPM_FILTER_FLAG_BOOTTIME);
#endif

// The enumeration of boot-time filters names a flag the engine accepts for a template and that
// asks for boot-time objects.
static_assert((wfp::kFilterEnumFlagBoottime & (FWP_FILTER_ENUM_FLAG_BOOTTIME_ONLY | FWP_FILTER_ENUM_FLAG_INCLUDE_BOOTTIME)) != 0);
static_assert((wfp::kFilterEnumFlagBoottime & ~(FWP_FILTER_ENUM_FLAG_BEST_TERMINATING_MATCH | FWP_FILTER_ENUM_FLAG_SORTED |
                                            FWP_FILTER_ENUM_FLAG_BOOTTIME_ONLY | FWP_FILTER_ENUM_FLAG_INCLUDE_BOOTTIME |
                                            FWP_FILTER_ENUM_FLAG_INCLUDE_DISABLED)) == 0);

int main() { return 0; }
