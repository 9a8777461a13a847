#pragma once
// InboundProvider: a source of listener definitions delivered at run time.
// Initialising it loads its list, hands the list to the update callback and
// waits for that to finish; every later refresh hands on the new list.
//
// The file source is built in. The HTTP source needs the engine's download
// client and is created through a factory that the engine installs
// (set_http_inbound_provider_factory); without one its creation fails.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/app/inbound/stop_signal.hpp"
#include "engine/config/listeners.hpp"

namespace vexo::engine::inbound {

// Hands a newly loaded list to the manager; the provider waits for it.
using ProviderUpdateCallback = std::function<boost::asio::awaitable<void>(std::vector<config::InboundOpts>)>;

struct InboundFileSource {
  std::string path;
};
// `url` has been checked to parse as a URL.
struct InboundHttpSource {
  std::string url;
  std::string path;  // where the download is kept
};
using InboundProviderSource = std::variant<InboundHttpSource, InboundFileSource>;

// The rest of a provider's definition.
struct InboundProviderSettings {
  // Seconds between refreshes; none or 0: loaded once.
  std::optional<std::uint64_t> interval;
  // Ends the refresh schedule.
  StopSignal stop;
};

class InboundProvider {
 public:
  virtual ~InboundProvider() = default;
  virtual const std::string& name() const = 0;
  // Loads the list and hands it on; the number of listeners, or the error.
  virtual boost::asio::awaitable<std::expected<std::size_t, std::string>> initialize() = 0;
  // Loads again and hands the new list on.
  virtual boost::asio::awaitable<std::expected<std::size_t, std::string>> refresh() = 0;
};

using InboundProviderPtr = std::shared_ptr<InboundProvider>;

using InboundProviderFactory = std::function<std::expected<InboundProviderPtr, std::string>(
    std::string name, InboundProviderSource source, InboundProviderSettings settings, ProviderUpdateCallback callback)>;

// Creates the provider of the source's kind.
std::expected<InboundProviderPtr, std::string> create_inbound_provider(std::string name, InboundProviderSource source,
                                                                       InboundProviderSettings settings,
                                                                       ProviderUpdateCallback callback);

// Installs the creator of HTTP providers (nullptr removes it).
void set_http_inbound_provider_factory(InboundProviderFactory factory);

// Reads a provider document: a mapping whose optional "listeners" is a list
// of listener mappings; other keys are ignored. Errors read
// "inbound provider NAME parse error: MESSAGE".
std::expected<std::vector<config::InboundOpts>, std::string> parse_inbound_provider_document(std::string_view name,
                                                                                             std::string_view text);

}  // namespace vexo::engine::inbound
