// WFP identifiers that MinGW-w64's headers declare without defining (or not at all).
// Values are the published ones; private names avoid clashing with the SDK's externs.
#pragma once

#include <windows.h>

namespace kiv::guard::wfp {

inline constexpr GUID kLayerAleAuthConnectV4 = {0xc38d57d1, 0x05a7, 0x4c33, {0x90, 0x4f, 0x7f, 0xbc, 0xee, 0xe6, 0x0e, 0x82}};
inline constexpr GUID kLayerAleAuthConnectV6 = {0x4a72393b, 0x319f, 0x44bc, {0x84, 0xc3, 0xba, 0x54, 0xdc, 0xb3, 0xb6, 0xb4}};
inline constexpr GUID kLayerAleAuthRecvAcceptV4 = {0xe1cd9fe7, 0xf4b5, 0x4273, {0x96, 0xc0, 0x59, 0x2e, 0x48, 0x7b, 0x86, 0x50}};
inline constexpr GUID kLayerAleAuthRecvAcceptV6 = {0xa3b42c97, 0x9f04, 0x4672, {0xb8, 0x7e, 0xce, 0xe9, 0xc4, 0x83, 0x25, 0x7f}};
inline constexpr GUID kLayerOutboundIppacketV4 = {0x1e5c9fae, 0x8a84, 0x4135, {0xa3, 0x31, 0x95, 0x0b, 0x54, 0x22, 0x9e, 0xcd}};
inline constexpr GUID kLayerOutboundIppacketV6 = {0xa3b3ab6b, 0x3564, 0x488c, {0x91, 0x17, 0xf3, 0x4e, 0x82, 0x14, 0x27, 0x63}};
inline constexpr GUID kLayerInboundIppacketV4 = {0xc86fd1bf, 0x21cd, 0x497e, {0xa0, 0xbb, 0x17, 0x42, 0x5c, 0x88, 0x5c, 0x58}};
inline constexpr GUID kLayerInboundIppacketV6 = {0xf52032cb, 0x991c, 0x46e7, {0x97, 0x1d, 0x26, 0x01, 0x45, 0x9a, 0x91, 0xca}};

inline constexpr GUID kConditionFlags = {0x632ce23b, 0x5167, 0x435c, {0x86, 0xd7, 0xe9, 0x03, 0x68, 0x4a, 0xa8, 0x0c}};
inline constexpr GUID kConditionIpProtocol = {0x3971ef2b, 0x623e, 0x4f9a, {0x8c, 0xb1, 0x6e, 0x79, 0xb8, 0x06, 0xb9, 0xa7}};
inline constexpr GUID kConditionIpLocalPort = {0x0c1ba1af, 0x5765, 0x453f, {0xaf, 0x22, 0xa8, 0xf7, 0x91, 0xac, 0x77, 0x5b}};
inline constexpr GUID kConditionIpRemotePort = {0xc35a604d, 0xd22b, 0x4e1a, {0x91, 0xb4, 0x68, 0xf6, 0x74, 0xee, 0x67, 0x4b}};
inline constexpr GUID kConditionIpRemoteAddress = {0xb235ae9a, 0x1d64, 0x49b8, {0xa4, 0x4c, 0x5f, 0xf3, 0xd9, 0x09, 0x50, 0x45}};
inline constexpr GUID kConditionAleAppId = {0xd78e1e87, 0x8644, 0x4ea5, {0x94, 0x37, 0xd8, 0x09, 0xec, 0xef, 0xc9, 0x71}};
inline constexpr GUID kConditionIpLocalInterface = {0x4cd62a49, 0x59c3, 0x4969, {0xb7, 0xf3, 0xbd, 0xa5, 0xd3, 0x28, 0x90, 0xa4}};

inline constexpr UINT32 kSessionFlagDynamic = 0x00000001;     // FWPM_SESSION_FLAG_DYNAMIC
inline constexpr UINT32 kProviderFlagPersistent = 0x00000001; // FWPM_PROVIDER_FLAG_PERSISTENT
inline constexpr UINT32 kSublayerFlagPersistent = 0x00000001; // FWPM_SUBLAYER_FLAG_PERSISTENT
inline constexpr UINT32 kFilterFlagPersistent = 0x00000001;   // FWPM_FILTER_FLAG_PERSISTENT
inline constexpr UINT32 kFilterFlagBoottime = 0x00000002;     // FWPM_FILTER_FLAG_BOOTTIME
inline constexpr UINT32 kRpcAuthnWinnt = 10;                  // RPC_C_AUTHN_WINNT
inline constexpr UINT32 kFilterEnumFlagBestTerminatingMatch = 0x00000001;  // FWP_FILTER_ENUM_FLAG_BEST_TERMINATING_MATCH
inline constexpr UINT32 kFilterEnumFlagSorted = 0x00000002;                // FWP_FILTER_ENUM_FLAG_SORTED
inline constexpr UINT32 kFilterEnumFlagBoottimeOnly = 0x00000004;          // FWP_FILTER_ENUM_FLAG_BOOTTIME_ONLY
inline constexpr UINT32 kFilterEnumFlagIncludeBoottime = 0x00000008;       // FWP_FILTER_ENUM_FLAG_INCLUDE_BOOTTIME
inline constexpr UINT32 kFilterEnumFlagIncludeDisabled = 0x00000010;       // FWP_FILTER_ENUM_FLAG_INCLUDE_DISABLED

// The guard's own objects.
inline constexpr GUID kProviderKey = {0x9b774a0d, 0x8c87, 0x40fa, {0x9f, 0x13, 0xc7, 0xbd, 0xa3, 0x7a, 0x40, 0x3d}};
inline constexpr GUID kSublayerKey = {0x4d4d3c43, 0x2951, 0x4c0e, {0x8b, 0x54, 0x4d, 0xd8, 0x3e, 0x3c, 0xcf, 0x42}};

// Filter n: af02742e-90bf-42e3-a1f0-8487 followed by n as a 32-bit little-endian number.
inline GUID filterKey(UINT32 n) {
  GUID g = {0xaf02742e, 0x90bf, 0x42e3, {0xa1, 0xf0, 0x84, 0x87, 0, 0, 0, 0}};
  g.Data4[4] = static_cast<unsigned char>(n & 0xFF);
  g.Data4[5] = static_cast<unsigned char>((n >> 8) & 0xFF);
  g.Data4[6] = static_cast<unsigned char>((n >> 16) & 0xFF);
  g.Data4[7] = static_cast<unsigned char>((n >> 24) & 0xFF);
  return g;
}

// The number of one of our filter keys; false for any other key.
inline bool filterNumber(const GUID& key, UINT32& n) {
  const GUID base = filterKey(0);
  if (key.Data1 != base.Data1 || key.Data2 != base.Data2 || key.Data3 != base.Data3) return false;
  for (int i = 0; i < 4; ++i)
    if (key.Data4[i] != base.Data4[i]) return false;
  n = static_cast<UINT32>(key.Data4[4]) | (static_cast<UINT32>(key.Data4[5]) << 8) |
      (static_cast<UINT32>(key.Data4[6]) << 16) | (static_cast<UINT32>(key.Data4[7]) << 24);
  return true;
}

}  // namespace kiv::guard::wfp
