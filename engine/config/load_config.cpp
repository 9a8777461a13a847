#include "engine/config/load_config.hpp"

#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log/log.hpp"

#include "platform/files.hpp"

namespace vexo::engine::config {

// Only a regular file (a link to one is followed), opened without blocking:
// a FIFO or a device there must neither hold the engine nor fill its memory.
std::expected<std::string, EngineError> read_config_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    return std::unexpected(EngineError::Io(std::generic_category().message(EISDIR)));
  }
  auto text = platform::read_regular_text(path, kMaxConfigFile, platform::FileLinks::Follow);
  if (!text) {
    const int code = text.error().code;
    if (code == EINVAL || code == EFBIG) {
      return std::unexpected(
          EngineError::Io(fmt::format("{}: {}", path.string(), platform::regular_file_error_text(code))));
    }
    return std::unexpected(EngineError::Io(std::generic_category().message(code != 0 ? code : EIO)));
  }
  return std::move(*text);
}

namespace {

constexpr log::Logger kLog("vexo_wg_core::config");

std::expected<InternalConfig, EngineError> from_text(std::string_view text) {
  auto document = parse_config_document(text);
  if (!document) return std::unexpected(std::move(document.error()));
  if (!document->unknown_keys.empty()) {
    kLog.warn(fmt::format("unknown configuration keys ignored: {}", fmt::join(document->unknown_keys, ", ")));
  }
  // Applied, such a document would leave the engine with no listener and no
  // control socket: more likely a wrong file or a misspelt key than a wish.
  if (document->known_keys == 0) {
    return std::unexpected(
        EngineError::InvalidConfig("the configuration sets nothing: the document has none of the engine's keys"));
  }
  return convert_config(std::move(document->config));
}

}  // namespace

std::expected<InternalConfig, EngineError> load_config(ConfigSource source) {
  if (auto* internal = std::get_if<InternalConfig>(&source)) return std::move(*internal);
  if (auto* config = std::get_if<Config>(&source)) return convert_config(std::move(*config));
  if (auto* text = std::get_if<ConfigText>(&source)) return from_text(text->text);
  auto text = read_config_file(std::get<ConfigFile>(source).path);
  if (!text) return std::unexpected(std::move(text.error()));
  return from_text(*text);
}

}  // namespace vexo::engine::config
