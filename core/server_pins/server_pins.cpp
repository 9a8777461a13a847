#include "core/server_pins/server_pins.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <exception>

#include "core/auto_group/blocking.hpp"
#include "core/config/wg_proxy.hpp"
#include "core/encoding/text.hpp"
#include "core/log/log.hpp"
#include "core/records/adapter_support.hpp"
#include "core/records/proxy_mapping.hpp"
#include "core/records/state_dir.hpp"
#include "core/resolved_hosts/resolved_hosts.hpp"
#include "core/secure_lookup/secure_lookup.hpp"
#include "core/zavira_url_parser/common/proxy_mapping_build.hpp"
#include "engine/schema/yaml_write.hpp"

namespace vexo::core::server_pins {

namespace asio = boost::asio;
namespace schema = engine::schema;
using namespace asio::experimental::awaitable_operators;
using engine::schema::YamlValue;

namespace {

constexpr log::Logger kLog{"vexo_wg_core::server_pins"};
constexpr auto kPinsAsTuple = asio::as_tuple(asio::use_awaitable);

using Answer = std::optional<secure_lookup::SecureAnswer>;
// Index of the key and its answer; a lookup that threw answers none.
using Done = asio::experimental::concurrent_channel<void(boost::system::error_code, std::size_t, Answer)>;

// The lookup travels behind a shared pointer: GCC 12 may destroy a lambda
// parameter of a coroutine twice.
asio::awaitable<Answer> pins_run_lookup(std::shared_ptr<LookupOne> lookup, std::string key, bool want_v6) {
  co_return co_await (*lookup)(std::move(key), want_v6);
}

// Runs the store's file work on the blocking pool, or here without one.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> pins_blocking(const asio::any_io_executor& pool, F work) {
  if (!pool) co_return work();
  co_return co_await auto_group::run_blocking(pool, std::move(work));
}

std::vector<std::string> address_texts(const std::vector<secure_lookup::Address>& addresses) {
  std::vector<std::string> out;
  out.reserve(addresses.size());
  for (const auto& address : addresses) {
    std::string text = address.to_string();
    if (auto canonical = records::canonical_ip_text(text)) text = std::move(*canonical);
    out.push_back(std::move(text));
  }
  return out;
}

std::optional<std::filesystem::path> store_folder(const PinOptions& options) {
  if (options.state_dir) return options.state_dir;
  auto found = records::require_client_state_dir();
  if (!found) return std::nullopt;
  return *found;
}

}  // namespace

asio::awaitable<ServerPins> pin_server_addresses(std::vector<std::string> names, bool want_v6,
                                                 std::vector<std::string> direct_servers, PinOptions options) {
  const std::vector<std::string> keys = server_host_keys(names);
  ServerPins pins;
  if (keys.empty()) {
    kLog.info("server addresses pinned", {{"asked", std::uint64_t{0}}, {"pinned", std::uint64_t{0}},
                                          {"want_v6", want_v6}});
    co_return pins;
  }
  auto lookup = std::make_shared<LookupOne>(std::move(options.lookup));
  if (!*lookup) {
    auto doh = options.doh ? options.doh : std::make_shared<doh::DohResolver>();
    auto plain = secure_lookup::plain_resolver_endpoints(direct_servers);
    *lookup = [doh, plain](std::string key, bool v6) -> asio::awaitable<Answer> {
      return secure_lookup::secure_lookup(std::move(key), plain, doh, v6);
    };
  }
  const auto folder = store_folder(options);
  records::StoreFile store;
  if (folder) {
    auto path = *folder;
    auto read = [path] { return resolved_hosts::read_resolved_hosts(path); };
    try {
      store = co_await pins_blocking(options.blocking, std::move(read));
    } catch (const std::exception&) {
      store = {};
    }
  }

  auto executor = co_await asio::this_coro::executor;
  auto done = std::make_shared<Done>(executor, keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    asio::co_spawn(executor, pins_run_lookup(lookup, keys[i], want_v6),
                   [done, i](std::exception_ptr error, Answer answer) {
                     done->try_send(boost::system::error_code{}, i, error ? Answer{} : std::move(answer));
                   });
  }
  // Answers as they come until every key has one or the budget is spent;
  // lookups still running then end by themselves.
  std::vector<std::optional<Answer>> answers(keys.size());
  asio::steady_timer deadline(executor, options.budget);
  for (std::size_t got = 0; got < keys.size(); ++got) {
    auto receiving = done->async_receive(kPinsAsTuple);
    auto waiting = deadline.async_wait(kPinsAsTuple);
    auto woke = co_await (std::move(receiving) || std::move(waiting));
    if (woke.index() == 1) break;
    auto [ec, index, answer] = std::move(std::get<0>(woke));
    if (ec) break;
    answers[index] = std::move(answer);
  }

  resolved_hosts::FreshAnswers fresh;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const Answer* answer = answers[i] ? &*answers[i] : nullptr;
    if (answer != nullptr && *answer && !(*answer)->addresses.empty()) {
      pins[keys[i]] = address_texts((*answer)->addresses);
      if (!(*answer)->udp) fresh[keys[i]] = (*answer)->addresses;
      continue;
    }
    if (auto stored = resolved_hosts::stored_answer_for(store, keys[i], want_v6)) {
      pins[keys[i]] = address_texts(*stored);
    }
  }
  if (folder && !fresh.empty()) {
    const std::uint64_t now = options.now ? options.now() : resolved_hosts::unix_seconds();
    auto path = *folder;
    auto write = [path, fresh = std::move(fresh), now] { resolved_hosts::write_resolved_hosts(path, fresh, {}, now); };
    try {
      co_await pins_blocking(options.blocking, std::move(write));
    } catch (const std::exception&) {
      kLog.warn("resolved hosts: could not write the store", {{"error", std::string("the task did not run")}});
    }
  }
  kLog.info("server addresses pinned", {{"asked", static_cast<std::uint64_t>(keys.size())},
                                        {"pinned", static_cast<std::uint64_t>(pins.size())},
                                        {"want_v6", want_v6}});
  co_return pins;
}

std::vector<std::string> server_host_keys(std::span<const std::string> servers) {
  std::vector<std::string> out;
  for (const std::string& server : servers) {
    if (auto key = records::pin_host_name(server)) out.push_back(std::move(*key));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string write_server_pins(std::string_view text, const ServerPins& pins) {
  if (pins.empty()) return std::string(text);
  return schema::edit_yaml_mapping(text, [&pins](YamlValue& doc) {
    YamlValue* dns = zavira_url_parser::find_key(doc, "dns");
    if (dns == nullptr || !dns->is_mapping()) return false;
    zavira_url_parser::MappingBuilder table;
    for (const auto& [host, addresses] : pins) table.list(host, addresses);
    zavira_url_parser::set_key(*dns, "proxy-server-pins", std::move(table).build());
    return true;
  });
}

std::optional<std::vector<std::string>> pinned_addresses(const ServerPins& pins, std::string_view host) {
  auto key = records::pin_host_name(host);
  if (!key) return std::nullopt;
  auto found = pins.find(*key);
  if (found == pins.end()) return std::nullopt;
  return found->second;
}

std::optional<std::vector<records::SocketAddress>> resolve_endpoint_from_pins(std::string_view endpoint,
                                                                              const ServerPins& pins) {
  endpoint = encoding::trim_white_space(endpoint);
  const auto colon = endpoint.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto port = config::parse_decimal(endpoint.substr(colon + 1), 65535);
  if (!port) return std::nullopt;
  auto addresses = pinned_addresses(pins, endpoint.substr(0, colon));
  if (!addresses) return std::nullopt;
  std::vector<records::SocketAddress> out;
  for (const std::string& text : *addresses) {
    if (auto ip = records::parse_ip_address(text)) out.push_back({*ip, static_cast<std::uint16_t>(*port)});
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::string> host_of_endpoint(std::string_view endpoint) {
  endpoint = encoding::trim_white_space(endpoint);
  const auto colon = endpoint.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return std::string(endpoint.substr(0, colon));
}

std::optional<std::string> first_server_of_config(std::string_view yaml) {
  auto doc = schema::parse_yaml(yaml);
  const YamlValue* proxies = doc && doc->is_mapping() ? doc->find("proxies") : nullptr;
  if (proxies == nullptr || !proxies->is_sequence() || proxies->items().empty()) return std::nullopt;
  if (const std::string* server = records::member_server_name(proxies->items().front())) return *server;
  return std::nullopt;
}

}  // namespace vexo::core::server_pins
