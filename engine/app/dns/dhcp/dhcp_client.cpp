#include "engine/app/dns/dhcp/dhcp_client.hpp"

namespace vexo::engine::dns {
namespace {

// Until the DHCP client exists every query through it fails.
class UnavailableDhcpClient final : public UpstreamClient {
 public:
  explicit UnavailableDhcpClient(session::OutboundInterface iface) : iface_(std::move(iface)) {}
  std::string debug_text() const override { return "DhcpClient { iface: " + iface_.name + " }"; }
  std::string id() const override { return "dhcp#" + iface_.name; }
  boost::asio::awaitable<MessageResult> exchange(DnsMessage) override {
    co_return std::unexpected("dhcp name servers are not available in this build");
  }

 private:
  session::OutboundInterface iface_;
};

}  // namespace

UpstreamClientPtr make_dhcp_client(session::OutboundInterface iface) {
  return std::make_shared<UnavailableDhcpClient>(std::move(iface));
}

}  // namespace vexo::engine::dns
