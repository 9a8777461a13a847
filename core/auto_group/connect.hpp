#pragma once
// The connect preparation: reads what a connect was given (a WireGuard
// configuration, an engine configuration or a share link), decides which
// kind of configuration it is, and resolves the servers' names on the
// computer's own network before any tunnel is up. An automatic group loses
// the members whose name does not resolve instead of failing the connect,
// and prefers the member that worked last time.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <any>
#include <concepts>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/auto_group/auto_yaml.hpp"

namespace vexo::core::auto_group {

using AddressList = std::vector<boost::asio::ip::address>;

// Normalised server name to its addresses, made once per connect.
struct Pins {
  std::map<std::string, AddressList, std::less<>> by_name;
};
// The name as the pins hold it, the host-name key (records::pin_host_name):
// trimmed, internationalised names in their ASCII form, one trailing dot
// removed, lower case; none for an IP address or a text that is no name.
std::optional<std::string> normalise_pin_name(std::string_view name);
const AddressList* pinned(const Pins& pins, std::string_view name);

// The system's lookup of "host:port"; blocks.
using SystemResolver = std::function<std::expected<AddressList, std::string>(const std::string& host_port)>;

// A parsed WireGuard configuration as this code needs it: the peer's
// endpoint text; the rest belongs to its parser.
struct WgConfView {
  std::string endpoint;
  std::any config;
};

// What the preparation uses of the rest of the core.
struct ConnectHelpers {
  std::function<boost::asio::awaitable<Pins>(std::vector<std::string> names)> pin_server_addresses;
  SystemResolver system_resolver;
  // Where the system lookups and the last good read run.
  boost::asio::any_io_executor blocking;
  std::function<std::expected<WgConfView, WgError>(std::string_view text)> parse_wg_conf_text;
  std::function<std::expected<void, WgError>(const WgConfView& conf, const Pins& pins)> validate_wg_config;
  // The AmneziaWG parameters, an empty value for none. (Wrapped: an
  // expected of a bare std::any is refused by clang, as std::any would take
  // the expected itself as a value.)
  struct AwgValue {
    AwgValue() = default;
    template <class T>
    requires std::same_as<std::remove_cvref_t<T>, std::any>
    explicit AwgValue(T&& value) : params(std::forward<T>(value)) {}
    std::any params;
  };
  std::function<std::expected<AwgValue, WgError>(const WgConfView& conf)> parse_awg_params;
  // An engine configuration whose "proxies" holds the link's one proxy.
  std::function<std::expected<std::string, WgError>(std::string_view link)> parse_share_link;
  std::function<std::optional<std::string>(std::string_view key)> load_last_good;
};

struct WireGuardText {
  std::string text;
};
struct EngineYamlText {
  std::string text;
};
struct ShareLinkText {
  std::string text;
};
using ConnectInput = std::variant<WireGuardText, EngineYamlText, ShareLinkText>;

struct PreparedWireGuard {
  WgConfView conf;
  std::any awg;
};
struct PreparedSingle {
  std::string config;
  AddressList addresses;  // empty when the proxy names no server
};
struct PreparedGroup {
  std::string config;
  bool url_test = false;
  std::optional<AutoGroupSpec> spec;  // the automatic group's, after the last good step
  std::vector<YamlValue> members;     // kept, in the configuration's order
  // One list per kept member that has a server name, in member order.
  std::vector<AddressList> addresses;
};
struct PreparedConnect {
  Pins pins;
  std::variant<PreparedWireGuard, PreparedSingle, PreparedGroup> kind;
};

boost::asio::awaitable<std::expected<PreparedConnect, WgError>> prepare_connect_input(ConnectInput input,
                                                                                      const ConnectHelpers& helpers);

boost::asio::awaitable<std::expected<AddressList, WgError>> resolve_member_server(std::string name, const Pins& pins,
                                                                                  const ConnectHelpers& helpers);

}  // namespace vexo::core::auto_group
