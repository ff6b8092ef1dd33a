// Interfaces and change notifications through IP Helper.
#include "platform/win32/win32_common.h"

#include <iphlpapi.h>
#include <netioapi.h>

namespace kiv::guard::win32 {

namespace {

class Win32Interfaces : public Interfaces {
 public:
  ~Win32Interfaces() override {
    unwatchInterfaces();
    unwatchRoutes();
  }

  Error aliasToLuid(const std::string& alias, std::uint64_t& luid) override {
    NET_LUID l{};
    DWORD e = ConvertInterfaceAliasToLuid(wide(alias).c_str(), &l);
    if (e == 0) luid = l.Value;
    return e;
  }
  Error interfaceRow(std::uint64_t luid, InterfaceRow& out) override {
    MIB_IF_ROW2 row{};
    row.InterfaceLuid.Value = luid;
    DWORD e = GetIfEntry2(&row);
    if (e != 0) return e;
    out.type = row.Type;
    out.up = row.OperStatus == IfOperStatusUp;
    return 0;
  }
  // Interface changes, and address changes on an interface that keeps its state (a DHCP
  // renewal, a roam to another network on the same adapter), which the first do not report.
  Error watchInterfaces(ChangeCallback cb) override {
    interfaceCallback_ = std::move(cb);
    Error e = NotifyIpInterfaceChange(AF_UNSPEC, &Win32Interfaces::onInterface, this, FALSE, &interfaceNotify_);
    if (e != 0) return e;
    e = NotifyUnicastIpAddressChange(AF_UNSPEC, &Win32Interfaces::onAddress, this, FALSE, &addressNotify_);
    if (e != 0) unwatchInterfaces();
    return e;
  }
  void unwatchInterfaces() override {
    if (addressNotify_) CancelMibChangeNotify2(addressNotify_);
    if (interfaceNotify_) CancelMibChangeNotify2(interfaceNotify_);
    addressNotify_ = interfaceNotify_ = nullptr;
  }
  Error watchRoutes(ChangeCallback cb) override {
    routeCallback_ = std::move(cb);
    return NotifyRouteChange2(AF_UNSPEC, &Win32Interfaces::onRoute, this, FALSE, &routeNotify_);
  }
  void unwatchRoutes() override {
    if (routeNotify_) CancelMibChangeNotify2(routeNotify_);
    routeNotify_ = nullptr;
  }

 private:
  static void NETIOAPI_API_ onInterface(PVOID context, PMIB_IPINTERFACE_ROW row, MIB_NOTIFICATION_TYPE) {
    auto* self = static_cast<Win32Interfaces*>(context);
    if (row && self->interfaceCallback_) self->interfaceCallback_(row->InterfaceLuid.Value);
  }
  static void NETIOAPI_API_ onAddress(PVOID context, PMIB_UNICASTIPADDRESS_ROW row, MIB_NOTIFICATION_TYPE) {
    auto* self = static_cast<Win32Interfaces*>(context);
    if (row && self->interfaceCallback_) self->interfaceCallback_(row->InterfaceLuid.Value);
  }
  static void NETIOAPI_API_ onRoute(PVOID context, PMIB_IPFORWARD_ROW2 row, MIB_NOTIFICATION_TYPE) {
    auto* self = static_cast<Win32Interfaces*>(context);
    if (row && row->DestinationPrefix.PrefixLength == 0 && self->routeCallback_)
      self->routeCallback_(row->InterfaceLuid.Value);
  }

  ChangeCallback interfaceCallback_, routeCallback_;
  HANDLE interfaceNotify_ = nullptr, addressNotify_ = nullptr, routeNotify_ = nullptr;
};

}  // namespace

std::unique_ptr<Interfaces> createInterfaces() { return std::make_unique<Win32Interfaces>(); }

}  // namespace kiv::guard::win32
