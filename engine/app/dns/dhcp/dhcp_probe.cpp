// probe_dhcp_name_servers: one DHCPDISCOVER broadcast and the wait for the
// offer that answers it. Nothing is leased: the offer is only read for its
// DNS servers and never followed by a DHCPREQUEST.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <random>
#include <system_error>

#include "base/log/log.hpp"
#include "engine/app/dns/dhcp/dhcp_client.hpp"
#include "engine/app/dns/dhcp/dhcp_message.hpp"
#include "engine/stream/socket_helpers.hpp"
#include "platform/socket_options.hpp"

namespace vexo::engine::dns {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

constexpr log::Logger kLog("vexo_wg_core::dns");
constexpr std::uint16_t kClientPort = 68;
constexpr std::uint16_t kServerPort = 67;

session::IoError socket_error(const platform::SocketError& error) {
  return session::IoError::from_error_code(std::error_code(error.code, std::system_category()));
}

// 0.0.0.0:68 on the interface's device, so that the broadcast goes out
// there and only that link's offers come in. Address reuse lets it share
// the port with a DHCP client of the system and with the probes of other
// interfaces.
session::IoResult<udp::socket> open_dhcp_socket(const asio::any_io_executor& executor,
                                                const session::OutboundInterface& iface) {
  const session::SocketAddr local{asio::ip::address_v4::any(), kClientPort};
  auto owned = stream::create_socket_for(local, stream::SocketType::Datagram);
  if (!owned) return std::unexpected(owned.error());
  if (auto r = platform::set_reuse_address(owned->get(), true); !r) return std::unexpected(socket_error(r.error()));
  if (auto r = platform::set_broadcast(owned->get(), true); !r) return std::unexpected(socket_error(r.error()));
  auto pinned = stream::bind_socket_to_interface(owned->get(), iface, owned->family());
  if (!pinned) return std::unexpected(pinned.error());
  // Pinned by address, the socket is bound to the interface's address on
  // an arbitrary port, where no offer arrives.
  if (*pinned != platform::PinnedBy::Device) {
    return std::unexpected(session::IoError(session::IoErrorKind::PermissionDenied,
                                            "can not bind the DHCP socket to device " + iface.name));
  }
  udp::socket socket(executor);
  boost::system::error_code ec;
  socket.assign(udp::v4(), owned->get(), ec);
  if (ec) return std::unexpected(session::IoError::from_error_code(ec));
  owned->release();
  socket.bind(stream::to_udp_endpoint(local), ec);
  if (ec) return std::unexpected(session::IoError::from_error_code(ec));
  return socket;
}

std::uint32_t random_xid() {
  std::random_device device;
  return std::uniform_int_distribution<std::uint32_t>()(device);
}

std::string servers_text(const std::vector<asio::ip::address_v4>& servers) {
  std::vector<std::string> texts;
  texts.reserve(servers.size());
  for (const auto& s : servers) texts.push_back(s.to_string());
  return fmt::format("[{}]", fmt::join(texts, ", "));
}

// Reads datagrams until one is the offer for `xid`.
asio::awaitable<DhcpServers> receive_offer(udp::socket& socket, std::uint32_t xid) {
  std::array<std::uint8_t, kDhcpReceiveBuffer> buffer{};
  udp::endpoint sender;
  for (;;) {
    auto [ec, size] = co_await socket.async_receive_from(asio::buffer(buffer), sender,
                                                         asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) {
      // The wait gave up (its limit passed): nobody takes the result.
      kLog.debug("future cancelled, likely other clients won");
      co_return std::unexpected(std::string("dhcp timeout"));
    }
    if (ec) co_return std::unexpected(std::string("failed to receive DHCP offer"));
    auto offer = read_dhcp_offer(std::span<const std::uint8_t>(buffer.data(), size), xid);
    if (!offer) {
      kLog.trace("ignoring DHCP message from {}: {}", sender.address().to_string(), dhcp_refusal_text(offer.error()));
      continue;
    }
    kLog.debug("got NS servers {} from DHCP", servers_text(*offer));
    co_return std::move(*offer);
  }
}

}  // namespace

asio::awaitable<DhcpServers> probe_dhcp_name_servers(session::OutboundInterface iface,
                                                     std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  kLog.debug("probing NS servers from DHCP");
  auto executor = co_await asio::this_coro::executor;
  auto socket = open_dhcp_socket(executor, iface);
  if (!socket) co_return std::unexpected(socket.error().display());
  if (!iface.mac) co_return std::unexpected("no MAC address on interface: " + iface.name);
  const auto mac = parse_mac_address(*iface.mac);
  if (!mac) co_return std::unexpected(std::string("malformed MAC addr"));

  const std::uint32_t xid = random_xid();
  const auto discover = encode_dhcp_discover(xid, *mac);
  const udp::endpoint servers(asio::ip::address_v4::broadcast(), kServerPort);
  // Bound before the send, the socket keeps an offer that comes back
  // before the receive below starts.
  auto [send_error, sent] = co_await socket->async_send_to(asio::buffer(discover), servers,
                                                           asio::as_tuple(asio::use_awaitable));
  (void)sent;
  if (send_error) co_return std::unexpected(session::IoError::from_error_code(send_error).display());

  asio::steady_timer timer(executor, limit);
  auto receiving = receive_offer(*socket, xid);
  auto waiting = timer.async_wait(asio::use_awaitable);
  auto race = std::move(receiving) || std::move(waiting);
  auto outcome = co_await std::move(race);
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  kLog.debug("DHCP timeout after {} secs", std::chrono::duration_cast<std::chrono::seconds>(limit).count());
  co_return std::unexpected(std::string("dhcp timeout"));
}

}  // namespace vexo::engine::dns
