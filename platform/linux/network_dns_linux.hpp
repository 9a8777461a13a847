#pragma once

#include <memory>

#include "platform/network_dns.hpp"

namespace vexo::platform {

// The links and default routes come from NetworkInterfaces (rtnetlink);
// the interface type from <sys_class_net>/<name>: "wireless" or
// "phy80211" present, or DEVTYPE=wlan in "uevent", is wireless; DEVTYPE=wwan
// is mobile; "type" 1 (ARPHRD_ETHER) otherwise is Ethernet; the rest other.
// The system's resolver has one server list, not one per adapter: it goes to
// each adapter a default route leaves through. The list is resolv.conf's;
// when that names systemd-resolved's stub 127.0.0.53, the stub's upstream
// servers take its place (then the other entries, when not already there).
class LinuxNetworkDns final : public NetworkDns {
 public:
  explicit LinuxNetworkDns(NetworkDnsPaths paths = {}, std::shared_ptr<NetworkInterfaces> interfaces = nullptr);
  std::expected<std::vector<DnsAdapter>, SocketError> list_dns_adapters() override;

  // The server list as described above.
  std::vector<IpBytes> system_servers() const;
  std::uint32_t interface_type(const std::string& name) const;

 private:
  NetworkDnsPaths paths_;
  std::shared_ptr<NetworkInterfaces> interfaces_;
};

}  // namespace vexo::platform
