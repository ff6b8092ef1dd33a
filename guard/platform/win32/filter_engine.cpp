// The filter engine: the Base Filtering Engine through Fwpm*.
#include "platform/win32/win32_common.h"

#include <rpc.h>
#include <fwpmu.h>

#include <vector>

#include "platform/win32/wfp_defs.h"

namespace kiv::guard::win32 {

namespace {

constexpr wchar_t kFilterName[] = L"Kiv B2B Kill Switch";
constexpr wchar_t kDynamicSessionName[] = L"Kiv B2B temporary permits";

const GUID& layerGuid(int index) {
  static const GUID* layers[] = {&wfp::kLayerAleAuthConnectV4,    &wfp::kLayerAleAuthConnectV6,
                                 &wfp::kLayerAleAuthRecvAcceptV4, &wfp::kLayerAleAuthRecvAcceptV6,
                                 &wfp::kLayerOutboundIppacketV4,  &wfp::kLayerOutboundIppacketV6,
                                 &wfp::kLayerInboundIppacketV4,   &wfp::kLayerInboundIppacketV6};
  return *layers[index & 7];
}

const GUID& fieldGuid(CondField f) {
  switch (f) {
    case CondField::Flags: return wfp::kConditionFlags;
    case CondField::IpProtocol: return wfp::kConditionIpProtocol;
    case CondField::LocalPort: return wfp::kConditionIpLocalPort;
    case CondField::RemotePort: return wfp::kConditionIpRemotePort;
    case CondField::RemoteAddress: return wfp::kConditionIpRemoteAddress;
    case CondField::AppId: return wfp::kConditionAleAppId;
    case CondField::LocalInterface: return wfp::kConditionIpLocalInterface;
  }
  return wfp::kConditionFlags;
}

class Win32FilterEngine : public FilterEngine {
 public:
  Error open(bool dynamic, EngineHandle& out) override {
    FWPM_SESSION0 session{};
    session.displayData.name = const_cast<wchar_t*>(kDynamicSessionName);
    session.flags = wfp::kSessionFlagDynamic;
    HANDLE h = nullptr;
    DWORD e = FwpmEngineOpen0(nullptr, wfp::kRpcAuthnWinnt, nullptr, dynamic ? &session : nullptr, &h);
    if (e == 0) out = reinterpret_cast<EngineHandle>(h);
    return e;
  }
  void close(EngineHandle h) override {
    if (h) FwpmEngineClose0(reinterpret_cast<HANDLE>(h));
  }
  Error addProvider(EngineHandle h) override {
    FWPM_PROVIDER0 p{};
    p.providerKey = wfp::kProviderKey;
    p.displayData.name = const_cast<wchar_t*>(kFilterName);
    p.flags = wfp::kProviderFlagPersistent;
    return FwpmProviderAdd0(reinterpret_cast<HANDLE>(h), &p, nullptr);
  }
  Error addSublayer(EngineHandle h) override {
    FWPM_SUBLAYER0 s{};
    GUID provider = wfp::kProviderKey;
    s.subLayerKey = wfp::kSublayerKey;
    s.displayData.name = const_cast<wchar_t*>(kFilterName);
    s.flags = wfp::kSublayerFlagPersistent;
    s.providerKey = &provider;
    s.weight = 0xFFF0;
    return FwpmSubLayerAdd0(reinterpret_cast<HANDLE>(h), &s, nullptr);
  }
  Error getFilter(EngineHandle h, std::uint32_t number, FilterInfo& out) override {
    GUID key = wfp::filterKey(number);
    FWPM_FILTER0* f = nullptr;
    DWORD e = FwpmFilterGetByKey0(reinterpret_cast<HANDLE>(h), &key, &f);
    if (e != 0) return e;
    out.block = f->action.type == FWP_ACTION_BLOCK;
    out.persistent = (f->flags & wfp::kFilterFlagPersistent) != 0;
    out.bootTime = (f->flags & wfp::kFilterFlagBoottime) != 0;
    FwpmFreeMemory0(reinterpret_cast<void**>(&f));
    return 0;
  }
  Error enumFilters(EngineHandle h, std::uint32_t flags, std::vector<FilterEntry>& out) override {
    return enumerate(h, flags, out);
  }
  Error deleteFilter(EngineHandle h, std::uint32_t number) override {
    GUID key = wfp::filterKey(number);
    return FwpmFilterDeleteByKey0(reinterpret_cast<HANDLE>(h), &key);
  }
  Error deleteFilterById(EngineHandle h, std::uint64_t id) override {
    return FwpmFilterDeleteById0(reinterpret_cast<HANDLE>(h), id);
  }
  Error addFilter(EngineHandle h, const FilterSpec& spec) override {
    std::size_t n = spec.conditions.size();
    std::vector<FWPM_FILTER_CONDITION0> conds(n);
    std::vector<FWP_V6_ADDR_AND_MASK> masks(n);
    std::vector<FWP_BYTE_ARRAY16> arrays(n);
    std::vector<FWP_BYTE_BLOB> blobs(n);
    std::vector<UINT64> wide64(n);
    for (std::size_t i = 0; i < n; ++i) {
      const FilterCondition& c = spec.conditions[i];
      FWPM_FILTER_CONDITION0& w = conds[i];
      w.fieldKey = fieldGuid(c.field);
      w.matchType = c.flagsAllSet ? FWP_MATCH_FLAGS_ALL_SET : FWP_MATCH_EQUAL;
      using V = FilterCondition::Value;
      switch (c.type) {
        case V::U8:
          w.conditionValue.type = FWP_UINT8;
          w.conditionValue.uint8 = static_cast<UINT8>(c.number);
          break;
        case V::U16:
          w.conditionValue.type = FWP_UINT16;
          w.conditionValue.uint16 = static_cast<UINT16>(c.number);
          break;
        case V::U32:
          w.conditionValue.type = FWP_UINT32;
          w.conditionValue.uint32 = static_cast<UINT32>(c.number);
          break;
        case V::U64:
          wide64[i] = c.number;
          w.conditionValue.type = FWP_UINT64;
          w.conditionValue.uint64 = &wide64[i];
          break;
        case V::V6Mask:
          memcpy(masks[i].addr, c.bytes16, 16);
          masks[i].prefixLength = c.prefixLength;
          w.conditionValue.type = FWP_V6_ADDR_MASK;
          w.conditionValue.v6AddrMask = &masks[i];
          break;
        case V::Bytes16:
          memcpy(arrays[i].byteArray16, c.bytes16, 16);
          w.conditionValue.type = FWP_BYTE_ARRAY16_TYPE;
          w.conditionValue.byteArray16 = &arrays[i];
          break;
        case V::Blob:
          blobs[i].size = static_cast<UINT32>(c.blob.size());
          blobs[i].data = const_cast<UINT8*>(c.blob.data());
          w.conditionValue.type = FWP_BYTE_BLOB_TYPE;
          w.conditionValue.byteBlob = &blobs[i];
          break;
      }
    }
    GUID provider = wfp::kProviderKey;
    UINT64 weight = spec.weight;
    FWPM_FILTER0 f{};
    f.filterKey = wfp::filterKey(spec.number);
    f.displayData.name = const_cast<wchar_t*>(kFilterName);
    f.flags = spec.kind == FilterKind::Persistent ? wfp::kFilterFlagPersistent
              : spec.kind == FilterKind::BootTime ? wfp::kFilterFlagBoottime
                                                   : 0;
    f.providerKey = &provider;
    f.layerKey = layerGuid(spec.layer);
    f.subLayerKey = wfp::kSublayerKey;
    f.weight.type = FWP_UINT64;
    f.weight.uint64 = &weight;
    f.numFilterConditions = static_cast<UINT32>(n);
    f.filterCondition = n ? conds.data() : nullptr;
    f.action.type = spec.permit ? FWP_ACTION_PERMIT : FWP_ACTION_BLOCK;
    return FwpmFilterAdd0(reinterpret_cast<HANDLE>(h), &f, nullptr, nullptr);
  }
  // Our filters on the packet layers, where the boot-time ones live.
  Error enumerate(EngineHandle h, std::uint32_t flags, std::vector<FilterEntry>& out) {
    out.clear();
    for (int layer = 4; layer < 8; ++layer) {
      FWPM_FILTER_ENUM_TEMPLATE0 t{};
      GUID provider = wfp::kProviderKey;
      t.providerKey = &provider;
      t.layerKey = layerGuid(layer);
      t.enumType = FWP_FILTER_ENUM_OVERLAPPING;
      t.flags = flags;
      t.actionMask = 0xFFFFFFFF;
      HANDLE en = nullptr;
      DWORD e = FwpmFilterCreateEnumHandle0(reinterpret_cast<HANDLE>(h), &t, &en);
      if (e != 0) return e;
      for (;;) {
        FWPM_FILTER0** entries = nullptr;
        UINT32 count = 0;
        e = FwpmFilterEnum0(reinterpret_cast<HANDLE>(h), en, 64, &entries, &count);
        if (e != 0) break;
        for (UINT32 i = 0; i < count; ++i) {
          UINT32 number = 0;
          if (!wfp::filterNumber(entries[i]->filterKey, number) || number < 100 || number > 199) continue;
          out.push_back(FilterEntry{number,
                                    FilterInfo{entries[i]->action.type == FWP_ACTION_BLOCK,
                                               (entries[i]->flags & wfp::kFilterFlagPersistent) != 0,
                                               (entries[i]->flags & wfp::kFilterFlagBoottime) != 0},
                                    entries[i]->filterId});
        }
        if (entries) FwpmFreeMemory0(reinterpret_cast<void**>(&entries));
        if (count < 64) break;
      }
      FwpmFilterDestroyEnumHandle0(reinterpret_cast<HANDLE>(h), en);
      if (e != 0) return e;
    }
    return 0;
  }

  Error begin(EngineHandle h) override { return FwpmTransactionBegin0(reinterpret_cast<HANDLE>(h), 0); }
  Error commit(EngineHandle h) override { return FwpmTransactionCommit0(reinterpret_cast<HANDLE>(h)); }
  Error abort(EngineHandle h) override { return FwpmTransactionAbort0(reinterpret_cast<HANDLE>(h)); }
  Error appId(const std::string& path, std::vector<std::uint8_t>& out) override {
    FWP_BYTE_BLOB* blob = nullptr;
    DWORD e = FwpmGetAppIdFromFileName0(wide(path).c_str(), &blob);
    if (e != 0) return e;
    out.assign(blob->data, blob->data + blob->size);
    FwpmFreeMemory0(reinterpret_cast<void**>(&blob));
    return 0;
  }
};

}  // namespace

std::unique_ptr<FilterEngine> createFilterEngine() { return std::make_unique<Win32FilterEngine>(); }

}  // namespace kiv::guard::win32
