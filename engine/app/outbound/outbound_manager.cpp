#include "engine/app/outbound/outbound_manager.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <openssl/sha.h>

#include <boost/url/parse.hpp>
#include <deque>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "base/encoding/hex.hpp"
#include "base/log/log.hpp"

namespace vexo::engine::outbound {
namespace {

constexpr log::Logger kLog("vexo_wg_core::outbound_manager");

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

const std::vector<std::string>& listed(const std::optional<std::vector<std::string>>& names) {
  static const std::vector<std::string> kNone;
  return names ? *names : kNone;
}

std::string url_or_default(const std::string& url) { return url.empty() ? std::string(DEFAULT_TEST_URL) : url; }
std::string url_or_default(const std::optional<std::string>& url) {
  return url ? url_or_default(*url) : std::string(DEFAULT_TEST_URL);
}

// What make_group_providers needs of a definition.
struct GroupShape {
  const std::string* name;
  const std::vector<std::string>* proxies;
  const std::vector<std::string>* use;
  HealthCheckSettings health;
  bool select = false;
};

GroupShape make_shape(const std::string& name, const std::optional<std::vector<std::string>>& proxies,
                      const std::optional<std::vector<std::string>>& use, HealthCheckSettings health,
                      bool select = false) {
  return GroupShape{&name, &listed(proxies), &listed(use), std::move(health), select};
}

GroupShape shape_of(const config::OutboundGroupProtocol& group) {
  // An unset lazy flag waits for the group's first use before testing.
  return std::visit(
      Overloaded{
          [](const config::OutboundGroupRelay& g) {
            return make_shape(g.name, g.proxies, g.use, {url_or_default(g.url), 0, true});
          },
          [](const config::OutboundGroupUrlTest& g) {
            return make_shape(g.name, g.proxies, g.use, {url_or_default(g.url), g.interval, g.lazy.value_or(true)});
          },
          [](const config::OutboundGroupFallback& g) {
            return make_shape(g.name, g.proxies, g.use, {url_or_default(g.url), g.interval, g.lazy.value_or(true)});
          },
          [](const config::OutboundGroupLoadBalance& g) {
            return make_shape(g.name, g.proxies, g.use, {url_or_default(g.url), g.interval, g.lazy.value_or(true)});
          },
          [](const config::OutboundGroupSmart& g) {
            return make_shape(g.name, g.proxies, g.use, {url_or_default(g.url), 0, g.lazy.value_or(true)});
          },
          [](const config::OutboundGroupSelect& g) {
            return make_shape(g.name, g.proxies, g.use, {url_or_default(g.url), 0, true}, true);
          },
          [](const config::OutboundGroupVexoAuto& g) {
            return make_shape(g.name, g.proxies, g.use, {url_or_default(g.url), 0, false});
          },
      },
      group);
}

EngineError invalid(std::string text) { return EngineError::InvalidConfig(std::move(text)); }

using WorkingMap = std::map<std::string, OutboundHandlerPtr, std::less<>>;

}  // namespace

struct OutboundManager::Parts {
  HandlerMapPtr handlers;
  ProviderRegistry providers;
  std::map<std::string, SelectorControlPtr, std::less<>> selectors;
  std::shared_ptr<SelectionMemory> selections;
  std::shared_ptr<ProxyStatus> proxy_status;
};

OutboundManager::OutboundManager(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
OutboundManager::~OutboundManager() = default;

OutboundHandlerPtr OutboundManager::get_outbound(std::string_view name) const { return parts_->handlers->get(name); }
const HandlerMapPtr& OutboundManager::handlers() const { return parts_->handlers; }

SelectorControlPtr OutboundManager::selector_control(std::string_view group) const {
  auto it = parts_->selectors.find(group);
  return it == parts_->selectors.end() ? nullptr : it->second;
}

ProxyProviderPtr OutboundManager::provider(std::string_view name) const {
  auto it = parts_->providers.find(name);
  return it == parts_->providers.end() ? nullptr : it->second;
}

const ProviderRegistry& OutboundManager::providers() const { return parts_->providers; }

boost::asio::awaitable<HttpAnswer> OutboundManager::store_group_selection(const OutboundHandlerPtr& group,
                                                                          std::string member) const {
  std::string name(group->handler_name());
  auto selector = selector_control(name);
  if (!selector) co_return HttpAnswer{404, fmt::format("proxy {} is not a Select", name)};
  auto selected = co_await selector->select(member);
  if (!selected) {
    co_return HttpAnswer{400,
                         fmt::format("select {} for {} failed with error: {}", member, name, selected.error().text())};
  }
  if (parts_->selections) co_await parts_->selections->remember_selection(name, member);
  co_return HttpAnswer{202, fmt::format("selected proxy {} for {}", member, name)};
}

boost::asio::awaitable<nlohmann::ordered_json> OutboundManager::describe_proxy(
    const OutboundHandlerPtr& handler) const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (const auto* group = handler->as_group()) {
    out = co_await group->group_as_map();
  } else if (const auto* plain = handler->as_plain_proxy()) {
    out = co_await plain->proxy_json();
  }
  if (!out.is_object()) out = nlohmann::ordered_json::object();

  std::string name(handler->handler_name());
  bool alive = true;
  nlohmann::ordered_json history = nlohmann::ordered_json::array();
  if (parts_->proxy_status) {
    alive = co_await parts_->proxy_status->alive(name);
    history = co_await parts_->proxy_status->delay_history(name);
  }
  bool udp = co_await handler->support_udp();
  out["id"] = proxy_id(name);
  out["history"] = std::move(history);
  out["alive"] = alive;
  out["name"] = name;
  out["type"] = std::string(outbound_type_text(handler->outbound_type()));
  out["udp"] = udp;
  for (const char* key : {"uot", "xudp", "tfo", "mptcp", "smux"}) out[key] = false;
  for (const char* key : {"interface", "dialer-proxy", "provider-name"}) out[key] = "";
  out["routing-mark"] = 0;
  out["extra"] = nlohmann::ordered_json::object();
  co_return out;
}

boost::asio::awaitable<nlohmann::ordered_json> OutboundManager::describe_all_proxies() const {
  std::vector<std::pair<std::string, OutboundHandlerPtr>> pairs;
  for (auto& name : parts_->handlers->names()) {
    if (auto handler = parts_->handlers->get(name)) pairs.emplace_back(std::move(name), std::move(handler));
  }
  nlohmann::ordered_json proxies = nlohmann::ordered_json::object();
  for (const auto& [name, handler] : pairs) proxies[name] = co_await describe_proxy(handler);
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["proxies"] = std::move(proxies);
  co_return out;
}

std::string proxy_id(std::string_view name) {
  static constexpr std::uint8_t kOidNamespace[16] = {0x6b, 0xa7, 0xb8, 0x12, 0x9d, 0xad, 0x11, 0xd1,
                                                     0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
  std::string input(reinterpret_cast<const char*>(kOidNamespace), sizeof kOidNamespace);
  input.append(name);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  digest[6] = static_cast<unsigned char>((digest[6] & 0x0F) | 0x50);
  digest[8] = static_cast<unsigned char>((digest[8] & 0x3F) | 0x80);
  encoding::UuidBytes id{};
  std::copy_n(digest, id.size(), id.begin());
  return encoding::uuid_text(id);
}

std::expected<void, EngineError> sort_groups_by_dependency(std::vector<config::OutboundGroupProtocol>& groups) {
  struct Node {
    std::string name;
    std::optional<std::size_t> group;  // index into `groups`; none for a placeholder
    std::size_t in_count = 0;
    std::size_t out_count = 0;
    bool removed = false;
  };
  std::vector<Node> nodes;
  std::unordered_map<std::string, std::size_t> index;
  auto node_of = [&](const std::string& name) -> Node& {
    auto [it, added] = index.try_emplace(name, nodes.size());
    if (added) nodes.push_back(Node{name, std::nullopt, 0, 0, false});
    return nodes[it->second];
  };

  for (std::size_t i = 0; i < groups.size(); ++i) {
    const auto shape = shape_of(groups[i]);
    Node& node = node_of(*shape.name);
    if (node.group) return std::unexpected(invalid(fmt::format("duplicate proxy group name: {}", *shape.name)));
    node.group = i;
    for (const auto& dep : *shape.proxies) node_of(dep).in_count += 1;
  }

  std::deque<std::size_t> queue;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (nodes[i].in_count == 0) queue.push_back(i);
  }
  std::vector<config::OutboundGroupProtocol> sorted(groups.size());
  std::size_t k = 0;
  const std::size_t n = groups.size();
  while (!queue.empty()) {
    std::size_t at = queue.front();
    queue.pop_front();
    Node& node = nodes[at];
    if (node.group) {
      sorted[n - 1 - k] = groups[*node.group];
      ++k;
      for (const auto& dep : *shape_of(groups[*node.group]).proxies) {
        Node& target = nodes[index.at(dep)];
        if (--target.in_count == 0) queue.push_back(index.at(dep));
      }
    }
    node.removed = true;
  }

  bool remaining = std::any_of(nodes.begin(), nodes.end(), [](const Node& node) { return !node.removed; });
  if (remaining) {
    // Peel off everything that does not lead back into a loop; what stays
    // is the loop itself and the groups caught between its members.
    std::vector<std::size_t> stack;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      if (nodes[i].removed) continue;
      nodes[i].out_count = nodes[i].group ? shape_of(groups[*nodes[i].group]).proxies->size() : 0;
      if (nodes[i].out_count == 0) stack.push_back(i);
    }
    while (!stack.empty()) {
      std::size_t at = stack.back();
      stack.pop_back();
      nodes[at].removed = true;
      for (auto& other : nodes) {
        if (other.removed || !other.group) continue;
        for (const auto& dep : *shape_of(groups[*other.group]).proxies) {
          if (dep == nodes[at].name && other.out_count > 0 && --other.out_count == 0) {
            stack.push_back(index.at(other.name));
          }
        }
      }
    }
    std::string names;
    for (const auto& node : nodes) {
      if (node.removed) continue;
      names += fmt::format("{}\"{}\"", names.empty() ? "" : ", ", node.name);
    }
    return std::unexpected(invalid(fmt::format("loop detected in proxy groups: [{}]", names)));
  }
  groups = std::move(sorted);
  return {};
}

namespace {

// One construction: the working map and the registries it fills.
struct Builder {
  OutboundManagerInputs& in;
  OutboundManager::Parts& parts;
  WorkingMap working;

  ProviderHealthCheckPtr health_check(const std::vector<OutboundHandlerPtr>& handlers,
                                      const HealthCheckSettings& settings) const {
    return in.make_health_check ? in.make_health_check(handlers, settings) : nullptr;
  }

  std::expected<void, EngineError> create_providers() {
    kLog.debug("initializing proxy providers");
    for (const auto& [name, definition] : in.provider_defs) {
      std::string path;
      HealthCheckSettings settings;
      std::expected<void, EngineError> checked;
      std::visit(Overloaded{
                     [&](const config::OutboundHttpProvider& d) {
                       // The address may carry an access token: the error
                       // names the parse failure only.
                       if (auto parsed = boost::urls::parse_uri(d.url); !parsed) {
                         checked = std::unexpected(
                             invalid(fmt::format("invalid provider url: {}", parsed.error().message())));
                       }
                       path = (std::filesystem::path(in.working_dir) / d.path).string();
                       settings = {d.health_check.url, d.health_check.interval, d.health_check.lazy.value_or(true),
                                   d.health_check.enable};
                     },
                     [&](const config::OutboundFileProvider& d) {
                       path = (std::filesystem::path(in.working_dir) / d.path).string();
                       settings = {d.health_check.url, d.health_check.interval, d.health_check.lazy.value_or(true),
                                   d.health_check.enable};
                     },
                 },
                 definition);
      if (!checked) return checked;
      auto provider = in.make_provider(name, definition, path, settings);
      if (!provider) return std::unexpected(invalid(fmt::format("invalid provider config: {}", provider.error())));
      parts.providers.insert_or_assign(name, std::move(*provider));
    }
    return {};
  }

  boost::asio::awaitable<void> initialize_providers() {
    std::vector<std::string> failed;
    for (const auto& [key, provider] : parts.providers) {
      std::string name(provider->provider_name());
      kLog.info(fmt::format("initializing provider {}", name));
      auto done = co_await provider->initialize();
      if (done) {
        kLog.info(fmt::format("initialized provider {}", name));
      } else {
        kLog.error(fmt::format("failed to initialize proxy provider {}: {}", name, done.error()));
        failed.push_back(key);
      }
    }
    for (const auto& key : failed) parts.providers.erase(key);
  }

  std::expected<std::vector<ProxyProviderPtr>, EngineError> make_group_providers(const GroupShape& shape) {
    std::vector<ProxyProviderPtr> out;
    const std::string& name = *shape.name;
    if (!shape.proxies->empty()) {
      if (name == "DIRECT" || name == "REJECT") {
        return std::unexpected(invalid(fmt::format("proxy group name `{}` is reserved", name)));
      }
      std::vector<OutboundHandlerPtr> members;
      for (const auto& proxy : *shape.proxies) {
        auto it = working.find(proxy);
        if (it == working.end()) return std::unexpected(invalid(fmt::format("proxy {} not found", proxy)));
        members.push_back(it->second);
      }
      auto check = health_check(members, shape.health);
      auto plain = create_plain_provider(name, std::move(members), std::move(check));
      if (!plain) return std::unexpected(invalid(fmt::format("invalid provider config: {}", plain.error())));
      parts.providers.insert_or_assign(name, *plain);
      out.push_back(std::move(*plain));
    }
    for (const auto& use : *shape.use) {
      auto it = parts.providers.find(use);
      if (it == parts.providers.end()) {
        return std::unexpected(invalid(
            fmt::format("group `{}`: provider `{}` not found (not defined, or it failed to load — see the error above)",
                        name, use)));
      }
      out.push_back(it->second);
    }
    return out;
  }

  boost::asio::awaitable<std::optional<std::string>> remembered(const std::string& group) {
    if (!in.selections) co_return std::nullopt;
    co_return co_await in.selections->selected_member(group);
  }

  boost::asio::awaitable<std::expected<void, EngineError>> build_groups() {
    auto ordered = sort_groups_by_dependency(in.groups);
    if (!ordered) co_return std::unexpected(ordered.error());
    for (auto& definition : in.groups) {
      // The automatic group always measures against some address.
      if (auto* autogroup = std::get_if<config::OutboundGroupVexoAuto>(&definition)) {
        if (!autogroup->url || autogroup->url->empty()) autogroup->url = std::string(DEFAULT_TEST_URL);
      }
      const auto shape = shape_of(definition);
      auto providers = make_group_providers(shape);
      if (!providers) co_return std::unexpected(providers.error());
      if (providers->empty()) {
        co_return std::unexpected(invalid(fmt::format("proxy group {} has no proxies", *shape.name)));
      }
      std::optional<std::string> member;
      if (shape.select) member = co_await remembered(*shape.name);
      auto built = co_await in.group_factory->build_group(definition, std::move(*providers), std::move(member));
      if (!built) co_return std::unexpected(built.error());
      working.insert_or_assign(*shape.name, built->handler);
      if (shape.select && built->selector) parts.selectors.insert_or_assign(*shape.name, built->selector);
    }
    co_return std::expected<void, EngineError>{};
  }

  boost::asio::awaitable<std::expected<void, EngineError>> build_global() {
    const std::string global(kGlobalGroup);
    // Handlers the configuration does not list (DIRECT, REJECT, groups)
    // first, then the configured proxies in their order.
    std::vector<OutboundHandlerPtr> members;
    for (const auto& [name, handler] : working) {
      if (std::find(in.proxy_names.begin(), in.proxy_names.end(), name) == in.proxy_names.end()) {
        members.push_back(handler);
      }
    }
    for (const auto& name : in.proxy_names) {
      if (auto it = working.find(name); it != working.end()) members.push_back(it->second);
    }
    auto check = health_check(members, HealthCheckSettings{std::string(DEFAULT_TEST_URL), 0, true});
    auto plain = create_plain_provider(global, std::move(members), std::move(check));
    if (!plain) co_return std::unexpected(invalid(plain.error()));

    std::optional<std::string> member = co_await remembered(global);
    if (member && !working.contains(*member) &&
        std::find(in.proxy_names.begin(), in.proxy_names.end(), *member) != in.proxy_names.end()) {
      kLog.warn(fmt::format(
          "GLOBAL was set to `{}`, which is not loaded (it failed to load — see the error above); selecting {} "
          "instead of falling back to {}",
          *member, "REJECT", "DIRECT"));
      member = "REJECT";
    }

    std::vector<ProxyProviderPtr> providers{*plain};
    for (const auto& [key, provider] : parts.providers) {
      auto type = provider->vehicle_type();
      if (type == VehicleType::File || type == VehicleType::Http) providers.push_back(provider);
    }
    config::OutboundGroupSelect definition;
    definition.name = global;
    auto built = co_await in.group_factory->build_group(definition, std::move(providers), std::move(member));
    if (!built) co_return std::unexpected(built.error());
    parts.providers.insert_or_assign(std::string(kDefaultProvider), *plain);
    working.insert_or_assign(global, built->handler);
    if (built->selector) parts.selectors.insert_or_assign(global, built->selector);
    co_return std::expected<void, EngineError>{};
  }

  boost::asio::awaitable<std::expected<void, EngineError>> wire_connectors() {
    kLog.debug("initializing connectors");
    std::map<std::string, ConnectorPtr, std::less<>> cache;
    for (const auto& [name, handler] : working) {
      auto dialer = handler->dialer_proxy_name();
      if (!dialer) continue;
      auto it = working.find(*dialer);
      if (it == working.end() || !in.make_connector) {
        co_return std::unexpected(invalid(fmt::format("connector {} not found", *dialer)));
      }
      auto& connector = cache[*dialer];
      if (!connector) connector = in.make_connector(it->second);
      co_await handler->register_connector(connector);
    }
    co_return std::expected<void, EngineError>{};
  }
};

}  // namespace

boost::asio::awaitable<std::expected<OutboundManagerPtr, EngineError>> new_outbound_manager(
    OutboundManagerInputs inputs) {
  auto parts = std::make_unique<OutboundManager::Parts>();
  parts->handlers = inputs.handlers ? inputs.handlers : std::make_shared<HandlerMap>();
  parts->selections = inputs.selections;
  parts->proxy_status = inputs.proxy_status;
  if (!inputs.group_factory) co_return std::unexpected(invalid("no proxy group support"));
  Builder builder{inputs, *parts, {}};

  if (auto made = builder.create_providers(); !made) co_return std::unexpected(made.error());
  co_await builder.initialize_providers();

  kLog.debug("initializing handlers");
  for (const auto& handler : inputs.plain_handlers) {
    builder.working.insert_or_assign(std::string(handler->handler_name()), handler);
  }
  if (auto built = co_await builder.build_groups(); !built) co_return std::unexpected(built.error());
  if (auto global = co_await builder.build_global(); !global) co_return std::unexpected(global.error());
  if (auto wired = co_await builder.wire_connectors(); !wired) co_return std::unexpected(wired.error());

  parts->handlers->replace(std::move(builder.working));
  co_return std::make_shared<OutboundManager>(std::move(parts));
}

}  // namespace vexo::engine::outbound
