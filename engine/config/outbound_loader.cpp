#include "engine/config/outbound_loader.hpp"

#include <map>
#include <mutex>
#include <string>

#include "core/log/log.hpp"

namespace vexo::engine::config {
namespace {

const log::Logger kLog{"vexo_engine::config"};

struct Registry {
  std::mutex mutex;
  std::map<std::string, OutboundConverter, std::less<>> converters;
};

Registry& registry() {
  static Registry r;
  return r;
}

OutboundConverter find_converter(std::string_view type) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.converters.find(type);
  return it == r.converters.end() ? OutboundConverter{} : it->second;
}

std::expected<HandlerPtr, EngineError> convert(const OutboundProxyProtocol& proxy) {
  auto converter = find_converter(outbound_type(proxy));
  if (!converter) {
    return std::unexpected(EngineError::Operation("no converter for this protocol in this build"));
  }
  return converter(proxy);
}

}  // namespace

void register_outbound_converter(std::string_view type, OutboundConverter converter) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.converters.insert_or_assign(std::string(type), std::move(converter));
}

void clear_outbound_converters() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.converters.clear();
}

std::string_view outbound_kind_word(const OutboundProxyProtocol& proxy) {
  std::string_view type = outbound_type(proxy);
  return type == "ss" ? std::string_view("shadowsocks") : type;
}

std::vector<HandlerPtr> load_outbound_proxies(std::span<const OutboundProxyProtocol> proxies) {
  std::vector<HandlerPtr> handlers;
  handlers.reserve(proxies.size());
  for (const auto& proxy : proxies) {
    auto handler = convert(proxy);
    if (!handler) {
      kLog.error("failed to load " + std::string(outbound_kind_word(proxy)) + " outbound " + outbound_name(proxy) +
                 ": " + handler.error().display());
      continue;
    }
    handlers.push_back(std::move(*handler));
  }
  return handlers;
}

std::expected<std::vector<HandlerPtr>, EngineError> build_provider_handlers(std::span<const YamlValue> entries) {
  std::vector<HandlerPtr> handlers;
  for (const auto& entry : entries) {
    auto proxy = parse_outbound_proxy(entry);
    if (!proxy) continue;
    auto handler = convert(*proxy);
    if (!handler) return std::unexpected(std::move(handler.error()));
    handlers.push_back(std::move(*handler));
  }
  return handlers;
}

}  // namespace vexo::engine::config
