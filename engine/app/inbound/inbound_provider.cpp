#include "engine/app/inbound/inbound_provider.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/log/log.hpp"
#include "engine/schema/yaml_value.hpp"
#include "platform/files.hpp"

namespace vexo::engine::inbound {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr log::Logger kLog("vexo_wg_core::inbound");

// A listener list larger than this is not a provider document.
constexpr std::size_t kMaxDocument = 8 * 1024 * 1024;

constexpr std::array<schema::RecordKey, 1> kSchemeKeys{{{"listeners"}}};

std::mutex g_http_mutex;
InboundProviderFactory g_http_factory;

// Only a regular file (a link to one is followed): a FIFO or a device there
// must neither hold the load nor fill the memory.
std::expected<std::string, std::string> read_whole_file(const std::string& path) {
  auto text = platform::read_regular_text(path, kMaxDocument, platform::FileLinks::Follow);
  if (!text) {
    return std::unexpected(
        fmt::format("failed to read {}: {}", path, platform::regular_file_error_text(text.error().code)));
  }
  return std::move(*text);
}

class FileInboundProvider final : public InboundProvider, public std::enable_shared_from_this<FileInboundProvider> {
 public:
  FileInboundProvider(std::string name, InboundFileSource source, InboundProviderSettings settings,
                      ProviderUpdateCallback callback)
      : name_(std::move(name)),
        source_(std::move(source)),
        settings_(std::move(settings)),
        callback_(std::move(callback)) {}

  const std::string& name() const override { return name_; }

  asio::awaitable<std::expected<std::size_t, std::string>> initialize() override {
    auto count = co_await load(true);
    if (count && !scheduled_ && settings_.interval && *settings_.interval > 0) {
      scheduled_ = true;
      auto executor = co_await asio::this_coro::executor;
      asio::co_spawn(executor, refresh_loop(weak_from_this(), *settings_.interval, settings_.stop), asio::detached);
    }
    co_return count;
  }

  asio::awaitable<std::expected<std::size_t, std::string>> refresh() override { co_return co_await load(false); }

 private:
  // A refresh whose file has not changed hands nothing on.
  asio::awaitable<std::expected<std::size_t, std::string>> load(bool always) {
    auto text = read_whole_file(source_.path);
    if (!text) co_return std::unexpected(std::move(text.error()));
    auto list = parse_inbound_provider_document(name_, *text);
    if (!list) co_return std::unexpected(std::move(list.error()));
    std::size_t count = list->size();
    if (!always && last_text_ && *last_text_ == *text) co_return count;
    last_text_ = std::move(*text);
    co_await callback_(std::move(*list));
    co_return count;
  }

  static asio::awaitable<void> sleep_for(std::chrono::seconds delay) {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
  }

  static asio::awaitable<void> refresh_loop(std::weak_ptr<FileInboundProvider> weak, std::uint64_t interval,
                                            StopSignal stop) {
    for (;;) {
      auto delay = std::chrono::seconds(interval);
      auto woke = co_await (sleep_for(delay) || stop.wait());
      if (woke.index() == 1 || stop.is_cancelled()) co_return;
      auto self = weak.lock();
      if (!self) co_return;
      auto result = co_await self->refresh();
      if (!result) kLog.warn(fmt::format("inbound provider {} refresh failed: {}", self->name_, result.error()));
    }
  }

  std::string name_;
  InboundFileSource source_;
  InboundProviderSettings settings_;
  ProviderUpdateCallback callback_;
  std::optional<std::string> last_text_;
  bool scheduled_ = false;
};

}  // namespace

std::expected<std::vector<config::InboundOpts>, std::string> parse_inbound_provider_document(std::string_view name,
                                                                                             std::string_view text) {
  auto fail = [&](const std::string& message) {
    return std::unexpected(fmt::format("inbound provider {} parse error: {}", name, message));
  };
  auto doc = schema::parse_yaml(text);
  if (!doc) return fail(schema::format_read_error(doc.error()));
  if (auto merged = schema::expand_merge_keys(*doc); !merged) return fail(schema::format_read_error(merged.error()));
  auto rec = schema::Record::read(*doc, "inbound provider document", kSchemeKeys);
  if (!rec) return fail(schema::format_read_error(rec.error()));
  std::vector<config::InboundOpts> out;
  const schema::YamlValue* listeners = rec->get("listeners");
  if (listeners == nullptr) return out;
  auto items = schema::read_sequence(*listeners);
  if (!items) return fail(schema::format_read_error(rec->field_error("listeners", items.error())));
  out.reserve(items->size());
  for (std::size_t i = 0; i < items->size(); ++i) {
    const schema::YamlValue& item = (*items)[i];
    if (!item.is_mapping()) {
      schema::ReadError e{fmt::format("invalid type: {}, expected a mapping", item.describe()), item.mark()};
      return fail(schema::format_read_error(rec->field_error("listeners", schema::item_error(i, e))));
    }
    auto opts = config::parse_inbound_listener(item);
    if (!opts) return fail(opts.error().display());
    out.push_back(std::move(*opts));
  }
  return out;
}

std::expected<InboundProviderPtr, std::string> create_inbound_provider(std::string name, InboundProviderSource source,
                                                                       InboundProviderSettings settings,
                                                                       ProviderUpdateCallback callback) {
  if (auto* file = std::get_if<InboundFileSource>(&source)) {
    return std::make_shared<FileInboundProvider>(std::move(name), std::move(*file), std::move(settings),
                                                 std::move(callback));
  }
  InboundProviderFactory factory;
  {
    std::lock_guard lock(g_http_mutex);
    factory = g_http_factory;
  }
  if (!factory) {
    return std::unexpected(
        std::string("HTTP inbound providers are not available: the engine's download client is not installed"));
  }
  return factory(std::move(name), std::move(source), std::move(settings), std::move(callback));
}

void set_http_inbound_provider_factory(InboundProviderFactory factory) {
  std::lock_guard lock(g_http_mutex);
  g_http_factory = std::move(factory);
}

}  // namespace vexo::engine::inbound
