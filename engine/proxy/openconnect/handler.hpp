#pragma once
// The corporate tunnel as an outbound (`OpenConnect`): the routing layer
// sends the connections meant for the company network to it, and it carries
// them as TCP and UDP sessions of the tunnel's user-space IP stack. Behind it
// runs one task, the reconnect loop, that opens the tunnel, runs the packet
// loop, reopens the tunnel when the link fails within its window, and
// publishes the tunnel's status.
//
// The loop reaches the gateway only through a link driver and waits only
// through a clock, so its states and back-off are tested with a fake link on
// an injected clock.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "engine/proxy/inbound/users_channel.hpp"
#include "engine/proxy/openconnect/link_status.hpp"
#include "engine/proxy/openconnect/zavira.hpp"
#include "engine/proxy/openconnect/zavira_loop.hpp"
#include "engine/proxy/openconnect/zavira_stack.hpp"
#include "engine/stream/outbound_handler.hpp"
#include "engine/stream/stop_signal.hpp"

namespace vexo::engine::proxy::openconnect {

// The outbound's fixed constants.
struct CorpTuning {
  std::chrono::seconds first_backoff{1};
  std::chrono::seconds largest_backoff{30};
  // A link that lived this long starts a fresh window and back-off.
  std::chrono::seconds stable_link{30};
  std::chrono::seconds longest_first_window{30};
};

// The loop's time: the present instant and a wait that a stop ends early.
struct CorpLoopClock {
  std::function<LoopInstant()> now;
  // Waits until `until`; true when the stop came first.
  std::function<boost::asio::awaitable<bool>(LoopInstant until, stream::StopSignal stop)> sleep_until;
};
CorpLoopClock steady_corp_loop_clock();

using ZaviraRequestResult = std::expected<ZaviraEstablished, ZaviraRequestError>;

// What the loop does to the gateway, one seam for the real link and fakes.
struct CorpLinkDriver {
  // One tunnel request within `limit` (none: no limit). A request that runs
  // out of time answers Retry.
  std::function<boost::asio::awaitable<ZaviraRequestResult>(std::optional<std::chrono::nanoseconds> limit)> request;
  // A fresh stack for a link of this configuration.
  std::function<ZaviraStackPtr(const ZaviraConfig&)> build_stack;
  // The packet loop over an established link. A rekey that brings another
  // identity asks `replace_stack` for the outbound's new current stack.
  using ReplaceStack = std::function<ZaviraStackPtr(const ZaviraConfig&)>;
  std::function<boost::asio::awaitable<LoopVerdict>(ZaviraLink& link, stream::StopSignal stop,
                                                    ReplaceStack replace_stack)>
      run_loop;
  // Closes a link; `polite` (on stop) writes the Disconnect frame first.
  std::function<boost::asio::awaitable<void>(ZaviraLink& link, bool polite)> close;
  // Signs out of the gateway after a stop; may be empty.
  std::function<boost::asio::awaitable<void>()> sign_out;
};

struct OpenConnectSettings {
  std::string name;
  // The gateway as shown in debug forms: scheme and host only.
  std::string server_url;
  std::chrono::nanoseconds reconnect_window{std::chrono::seconds(30)};
  CorpLinkDriver driver;
  CorpLoopClock clock = steady_corp_loop_clock();
  CorpTuning tuning;
  // Shared with the link driver's packet loop; made here when null.
  std::shared_ptr<TrafficCounters> counters;
};

class OpenConnect final : public stream::OutboundHandler {
 public:
  explicit OpenConnect(OpenConnectSettings settings);
  ~OpenConnect() override;

  std::string debug_text() const override;
  std::string_view handler_name() const override { return name_; }
  stream::OutboundType outbound_type() const override { return stream::OutboundType::OpenConnect; }
  boost::asio::awaitable<bool> support_udp() const override;
  boost::asio::awaitable<session::IoResult<stream::ProxyStreamPtr>> connect_stream(
      const stream::Session& session, const stream::ResolverPtr& resolver) const override;
  boost::asio::awaitable<session::IoResult<stream::ProxyDatagramPtr>> connect_datagram(
      const stream::Session& session, const stream::ResolverPtr& resolver) const override;
  boost::asio::awaitable<stream::ConnectorSupport> support_connector() const override;

  // The reconnect loop: runs until a final status or the stop.
  boost::asio::awaitable<void> corporate_reconnect_loop(stream::StopSignal stop);
  // The next stop leaves the gateway session alive (no goodbye, no
  // sign-out): the engine run ends and the session goes on in the next one.
  void keep_session_on_stop() const { keep_session_->store(true); }

  inbound::LatestValueReceiver<CorpLinkStatus> status() const { return status_rx_; }
  const std::shared_ptr<TrafficCounters>& counters() const { return counters_; }
  // The latest link's stack, if any.
  ZaviraStackPtr current_stack() const;

 private:
  void set_status(CorpLinkStatus status);
  // Makes a stack for `config` the current one unless the identity is the
  // current stack's; gives the current stack.
  ZaviraStackPtr adopt_identity(const ZaviraConfig& config);
  void report_failed(std::string text);
  // The stack and destination for one connect, or the error.
  boost::asio::awaitable<session::IoResult<std::pair<ZaviraStackPtr, session::SocketAddr>>> prepare_connect(
      const stream::Session& session, const stream::ResolverPtr& resolver) const;

  std::string name_;
  std::string server_url_;
  std::chrono::nanoseconds reconnect_window_;
  CorpLinkDriver driver_;
  CorpLoopClock clock_;
  CorpTuning tuning_;
  std::shared_ptr<TrafficCounters> counters_ = std::make_shared<TrafficCounters>();
  std::shared_ptr<std::atomic<bool>> keep_session_ = std::make_shared<std::atomic<bool>>(false);

  inbound::LatestValueSender<CorpLinkStatus> status_tx_;
  inbound::LatestValueReceiver<CorpLinkStatus> status_rx_;

  mutable std::shared_mutex link_mutex_;
  ZaviraStackPtr stack_;
  std::optional<ZaviraIdentity> identity_;
};

// One corporate connection's tunnel: the outbound, its status watch (from
// Starting), its stop signal and traffic counters.
struct CorporateHandle {
  std::shared_ptr<OpenConnect> outbound;
  inbound::LatestValueReceiver<CorpLinkStatus> status;
  stream::StopSignal stop;
  std::shared_ptr<TrafficCounters> counters;

  // The tunnel task: the reconnect loop under `stop`.
  std::function<boost::asio::awaitable<void>()> task() const;
};
using CorporateHandlePtr = std::shared_ptr<CorporateHandle>;

CorporateHandlePtr make_corporate_handle(OpenConnectSettings settings);
stream::OutboundHandlerPtr corporate_handle_outbound(const CorporateHandle& handle);

// The real link: tunnel requests to the gateway, the packet stack, the
// packet loop, the polite close, then the sign-out.
struct ZaviraDriverSettings {
  boost::asio::any_io_executor executor;
  std::string name;
  ZaviraGateway gateway;
  std::string cookie;
  DtlsCipherChoice cipher_choice{};
  std::shared_ptr<TrafficCounters> counters;
  // For names when the gateway pushed no DNS servers.
  dns::DnsResolverPtr resolver;
  std::shared_ptr<NetworkChangeQueue> network_changes;
  std::function<boost::asio::awaitable<void>()> sign_out;
  // The DTLS side of every link (see ZaviraLoopOutbound::dtls); none: CSTP
  // only, and the tunnel requests offer no DTLS whatever `cipher_choice`. Its status sender is the connection's watch, reused by every
  // link; one is made when it is empty. Its path inputs name the gateway,
  // the dialer and, for direct sockets, the interface scope.
  std::optional<dtls::DtlsChannelStart> dtls;
};
CorpLinkDriver zavira_link_driver(ZaviraDriverSettings settings);

}  // namespace vexo::engine::proxy::openconnect
