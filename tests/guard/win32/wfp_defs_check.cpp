// Compiled (syntax only) with MinGW-w64 against its own headers: every constant of wfp_defs.h
// that the headers also define must carry the same value, and so must the enumeration flags
// that cross the platform seam (the stand-in reads them as the filter engine does).
#include "platform/win32/win32_common.h"

#include <rpc.h>
#include <fwpmu.h>

#include "platform/filter_engine.h"
#include "platform/win32/wfp_defs.h"

namespace wfp = kiv::guard::wfp;
namespace ef = kiv::guard::enum_flags;

static_assert(wfp::kRpcAuthnWinnt == RPC_C_AUTHN_WINNT);
static_assert(wfp::kFilterEnumFlagBestTerminatingMatch == FWP_FILTER_ENUM_FLAG_BEST_TERMINATING_MATCH);
static_assert(wfp::kFilterEnumFlagSorted == FWP_FILTER_ENUM_FLAG_SORTED);
static_assert(wfp::kFilterEnumFlagBoottimeOnly == FWP_FILTER_ENUM_FLAG_BOOTTIME_ONLY);
static_assert(wfp::kFilterEnumFlagIncludeBoottime == FWP_FILTER_ENUM_FLAG_INCLUDE_BOOTTIME);
static_assert(wfp::kFilterEnumFlagIncludeDisabled == FWP_FILTER_ENUM_FLAG_INCLUDE_DISABLED);

static_assert(ef::kBestTerminatingMatch == FWP_FILTER_ENUM_FLAG_BEST_TERMINATING_MATCH);
static_assert(ef::kSorted == FWP_FILTER_ENUM_FLAG_SORTED);
static_assert(ef::kBootTimeOnly == FWP_FILTER_ENUM_FLAG_BOOTTIME_ONLY);
static_assert(ef::kIncludeBootTime == FWP_FILTER_ENUM_FLAG_INCLUDE_BOOTTIME);
static_assert(ef::kIncludeDisabled == FWP_FILTER_ENUM_FLAG_INCLUDE_DISABLED);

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

int main() { return 0; }
