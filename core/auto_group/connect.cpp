/*
 * Turns a connect input into a PreparedConnect: the parsed or original configuration plus the
 * server addresses found for it. WireGuard text is parsed and validated, a share link is first
 * converted to a one-proxy configuration, and engine YAML is routed by its "PROXY" group. On each
 * path the server names are pinned before anything that depends on the pins. Proxy servers then go
 * through resolve_member_server, one at a time for a single proxy and concurrently for a group.
 */
#include "core/auto_group/connect.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <exception>
#include <memory>

#include <fmt/format.h>

#include "core/auto_group/blocking.hpp"
#include "base/encoding/text.hpp"
#include "base/log/log.hpp"
#include "core/records/adapter_support.hpp"
#include "core/records/preset_records.hpp"
#include "engine/schema/yaml_value.hpp"

namespace vexo::core::auto_group {

namespace asio = boost::asio;
namespace schema = engine::schema;

namespace {

constexpr log::Logger kWrapLog{"vexo_wg_core::auto_group::wrap"};

using Resolved = std::expected<AddressList, WgError>;

const std::string* server_of(const YamlValue& proxy) { return records::member_server_name(proxy); }

// Returns copies, so the result does not depend on doc staying alive. A document that is no
// mapping, or has no "proxies" sequence, gives an empty list rather than an error.
std::vector<YamlValue> top_proxies(const YamlValue& doc) {
  const YamlValue* list = doc.is_mapping() ? doc.find("proxies") : nullptr;
  if (list == nullptr || !list->is_sequence()) return {};
  return list->items();
}

// One lookup started at once; its answer is taken later, in member order.
struct Lookup {
  // The capacity of one lets the finished task leave its signal before anyone waits. With no
  // buffer, try_send would fail for a lookup that ends early and the later receive would never
  // complete.
  explicit Lookup(asio::any_io_executor ex) : done(ex, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> done;
  // Written before the signal on done and read after receiving it. It stays empty when the task
  // ended by an exception.
  std::optional<Resolved> result;
  std::string failure;  // the task ended by an exception
};

// Only the first proxy is looked at. Text that does not parse, or a proxy without a server name,
// is no error here: the configuration is passed on with empty pins and addresses. A server that
// does not resolve fails the whole preparation.
asio::awaitable<std::expected<PreparedConnect, WgError>> prepare_single(std::string config, const ConnectHelpers& h) {
  PreparedConnect out;
  auto doc = schema::parse_yaml(config);
  std::vector<YamlValue> proxies = doc ? top_proxies(*doc) : std::vector<YamlValue>{};
  const std::string* server = proxies.empty() ? nullptr : server_of(proxies.front());
  PreparedSingle single;
  single.config = std::move(config);
  if (server != nullptr) {
    std::vector<std::string> names{*server};
    out.pins = co_await h.pin_server_addresses(std::move(names));
    auto addresses = co_await resolve_member_server(*server, out.pins, h);
    if (!addresses) co_return std::unexpected(std::move(addresses.error()));
    single.addresses = std::move(*addresses);
  }
  out.kind = std::move(single);
  co_return out;
}

// Takes everything by value because it runs detached: its frame keeps the pins alive and holds its
// own copy of the helpers, even after wrap_auto_group has returned.
asio::awaitable<Resolved> resolve_shared(std::string name, std::shared_ptr<const Pins> pins, ConnectHelpers h) {
  co_return co_await resolve_member_server(std::move(name), *pins, h);
}

// An empty spec means a url-test group, where one unresolved member fails the connect. With a
// spec, such members are left out, and the connect fails only if that leaves none.
asio::awaitable<std::expected<PreparedConnect, WgError>> wrap_auto_group(std::string config,
                                                                         std::optional<AutoGroupSpec> spec,
                                                                         const ConnectHelpers& h) {
  auto doc = schema::parse_yaml(config);
  if (!doc) co_return std::unexpected(WgError::Clash("balancer yaml: " + schema::format_read_error(doc.error())));
  std::vector<YamlValue> entries = top_proxies(*doc);
  std::vector<std::string> names;
  for (const auto& e : entries) {
    if (const std::string* s = server_of(e)) names.push_back(*s);
  }
  // The lookups share the pins and may outlive an early failure.
  auto pins = std::make_shared<const Pins>(co_await h.pin_server_addresses(names));

  auto executor = co_await asio::this_coro::executor;
  auto start = [&executor, &pins, &h](const std::string& server) {
    auto lookup = std::make_shared<Lookup>(executor);
    // The handler owns a reference to the lookup, so its late writes stay valid when the waiting
    // side has already left with an error.
    asio::co_spawn(executor, resolve_shared(server, pins, h), [lookup](std::exception_ptr error, Resolved result) {
      if (error) {
        try {
          std::rethrow_exception(error);
        } catch (const std::exception& e) {
          lookup->failure = e.what();
        } catch (...) {
          lookup->failure = "the task ended without a text";
        }
      } else {
        lookup->result = std::move(result);
      }
      // Must come last: the receiver reads result and failure as soon as this signal arrives.
      lookup->done.try_send(boost::system::error_code{});
    });
    return lookup;
  };
  // One place per member; members without a server name have no lookup.
  std::vector<std::optional<std::shared_ptr<Lookup>>> lookups = records::start_member_server_lookups(entries, start);

  const bool url_test = !spec.has_value();
  PreparedGroup group;
  group.url_test = url_test;
  std::optional<WgError> first;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!lookups[i]) {
      // A member without a server name is kept but adds no address list. With three members of
      // which the second has none, members has three entries and addresses two, so the two lists
      // cannot be matched by index.
      group.members.push_back(std::move(entries[i]));
      continue;
    }
    Lookup& lookup = **lookups[i];
    // as_tuple delivers a channel error as a value instead of throwing, so it ends in the same
    // failure branch as a task that left no result.
    auto [ec] = co_await lookup.done.async_receive(asio::as_tuple(asio::use_awaitable));
    Resolved result = ec || !lookup.result
                          ? Resolved(std::unexpected(WgError::Clash("server lookup task: " + lookup.failure)))
                          : std::move(*lookup.result);
    if (result) {
      group.members.push_back(std::move(entries[i]));
      group.addresses.push_back(std::move(*result));
      continue;
    }
    if (url_test) co_return std::unexpected(std::move(result.error()));
    // The entry is moved into the group only on success, so its name can still be read here.
    const YamlValue* name = entries[i].find("name");
    kWrapLog.warn("vexo-auto: a member whose server name does not resolve is left out",
                  {{"member", name != nullptr && name->is_scalar() ? name->scalar_text() : std::string()}});
    // Results are taken in member order, so the error kept is that of the earliest failing member,
    // not of the lookup that failed first in time. It is returned only when no member remains.
    if (!first) first = std::move(result.error());
  }
  if (group.members.empty() && first) co_return std::unexpected(std::move(*first));

  // A preference already in the spec wins. The remembered name is used only if a remaining member
  // bears it and the only list, when there is one, contains it; a remembered "PROXY-b" is ignored
  // if b was left out above.
  if (spec && !spec->prefer && h.load_last_good) {
    std::string key = spec->key;
    // Named, not a temporary of the co_await: GCC 12 may destroy those twice.
    auto read = [&h, key] { return h.load_last_good(key); };
    auto last = co_await run_blocking(h.blocking, std::move(read));
    bool kept = last && std::any_of(group.members.begin(), group.members.end(), [&](const YamlValue& m) {
                  const YamlValue* n = m.find("name");
                  return n != nullptr && n->is_text() && n->scalar_text() == *last;
                });
    bool allowed = !spec->only || std::find(spec->only->begin(), spec->only->end(), *last) != spec->only->end();
    if (kept && allowed) spec->prefer = *last;
  }
  group.spec = std::move(spec);
  // This is the full input text; members dropped above are still in it, while group.members holds
  // just the remaining ones.
  group.config = std::move(config);
  PreparedConnect out;
  out.pins = *pins;
  out.kind = std::move(group);
  co_return out;
}

}  // namespace

std::optional<std::string> normalise_pin_name(std::string_view name) { return records::pin_host_name(name); }

// The result points into pins and is valid only as long as they are. Null means either that the
// name yields no key or that nothing is pinned under it.
const AddressList* pinned(const Pins& pins, std::string_view name) {
  auto key = normalise_pin_name(name);
  if (!key) return nullptr;
  auto it = pins.by_name.find(*key);
  return it != pins.by_name.end() ? &it->second : nullptr;
}

// Tries the pins, then the name as a literal address, then the system resolver. A pin returns its
// whole list, while the resolver's answer is cut to one address. The references to pins and
// helpers must outlive the coroutine, which suspends during the system lookup.
asio::awaitable<std::expected<AddressList, WgError>> resolve_member_server(std::string name, const Pins& pins,
                                                                           const ConnectHelpers& helpers) {
  if (const AddressList* pin = pinned(pins, name)) co_return *pin;
  boost::system::error_code ec;
  auto literal = asio::ip::make_address(name, ec);
  if (!ec) co_return AddressList{literal};
  // The resolver is given a host and port; port 0 is only a filler. Literal addresses have
  // returned by now, so the suffix is never added to an IPv6 literal.
  std::string host_port = name + ":0";
  auto lookup = [&helpers, host_port] { return helpers.system_resolver(host_port); };
  std::expected<AddressList, std::string> answer;
  try {
    answer = co_await run_blocking(helpers.blocking, std::move(lookup));
  } catch (const std::exception& e) {
    // The worker did not complete: reported like a failed lookup.
    answer = std::unexpected(std::string(e.what()));
  } catch (...) {
    answer = std::unexpected(std::string("the lookup ended without a text"));
  }
  if (!answer) {
    co_return std::unexpected(
        WgError::Clash(fmt::format("DNS lookup failed for proxy server '{}': {}", name, answer.error())));
  }
  if (answer->empty()) co_return std::unexpected(WgError::Clash(fmt::format("no addresses returned for '{}'", name)));
  auto v4 = std::find_if(answer->begin(), answer->end(), [](const auto& a) { return a.is_v4(); });
  co_return AddressList{v4 != answer->end() ? *v4 : answer->front()};
}

asio::awaitable<std::expected<PreparedConnect, WgError>> prepare_connect_input(ConnectInput input,
                                                                               const ConnectHelpers& h) {
  if (auto* wg = std::get_if<WireGuardText>(&input)) {
    auto conf = h.parse_wg_conf_text(wg->text);
    if (!conf) co_return std::unexpected(std::move(conf.error()));
    std::string_view endpoint = encoding::trim_white_space(conf->endpoint);
    std::string host(endpoint.substr(0, endpoint.find(':')));
    PreparedConnect out;
    std::vector<std::string> names{host};
    out.pins = co_await h.pin_server_addresses(std::move(names));
    // Validation receives the pins, so it has to follow the pinning. Both it and the parameter
    // parsing read conf, which is moved away only when the result is built.
    if (auto valid = h.validate_wg_config(*conf, out.pins); !valid) co_return std::unexpected(std::move(valid.error()));
    auto awg = h.parse_awg_params(*conf);
    if (!awg) co_return std::unexpected(std::move(awg.error()));
    out.kind = PreparedWireGuard{std::move(*conf), std::move(awg->params)};
    co_return out;
  }
  if (auto* link = std::get_if<ShareLinkText>(&input)) {
    auto config = h.parse_share_link(link->text);
    if (!config) co_return std::unexpected(std::move(config.error()));
    co_return co_await prepare_single(std::move(*config), h);
  }
  std::string text = std::move(std::get<EngineYamlText>(input).text);
  // The group is looked for before the proxies are counted, since a group may hold many. Without a
  // recognised group exactly one proxy is accepted; text that is not YAML counts as 0 and fails
  // with that count.
  AutoGroupLookup lookup = find_auto_group_spec(text);
  if (auto* spec = std::get_if<AutoGroupSpec>(&lookup)) co_return co_await wrap_auto_group(std::move(text), *spec, h);
  if (std::holds_alternative<UrlTestGroup>(lookup))
    co_return co_await wrap_auto_group(std::move(text), std::nullopt, h);
  std::uint64_t count = count_proxies_in_yaml(text);
  if (count == 1) co_return co_await prepare_single(std::move(text), h);
  co_return std::unexpected(WgError::MultiProxyNotSupported(count));
}

}  // namespace vexo::core::auto_group
