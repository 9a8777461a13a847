#include "engine/config/load_config.hpp"

#include <cerrno>
#include <cstring>
#include <cstdio>
#include <memory>
#include <system_error>

#include <fmt/format.h>

namespace vexo::engine::config {

namespace {

std::expected<std::string, EngineError> read_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    return std::unexpected(EngineError::Io(std::generic_category().message(EISDIR)));
  }
  errno = 0;
#ifdef _WIN32
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(_wfopen(path.c_str(), L"rb"), &std::fclose);
#else
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
#endif
  if (!file) return std::unexpected(EngineError::Io(std::generic_category().message(errno != 0 ? errno : EIO)));
  std::string text;
  char buf[1 << 16];
  for (;;) {
    std::size_t n = std::fread(buf, 1, sizeof buf, file.get());
    text.append(buf, n);
    if (n < sizeof buf) break;
  }
  if (std::ferror(file.get()) != 0) {
    return std::unexpected(EngineError::Io(std::generic_category().message(errno != 0 ? errno : EIO)));
  }
  return text;
}

std::expected<InternalConfig, EngineError> from_text(std::string_view text) {
  auto config = parse_config_yaml(text);
  if (!config) return std::unexpected(std::move(config.error()));
  return convert_config(std::move(*config));
}

}  // namespace

std::expected<InternalConfig, EngineError> load_config(ConfigSource source) {
  if (auto* internal = std::get_if<InternalConfig>(&source)) return std::move(*internal);
  if (auto* config = std::get_if<Config>(&source)) return convert_config(std::move(*config));
  if (auto* text = std::get_if<ConfigText>(&source)) return from_text(text->text);
  auto text = read_file(std::get<ConfigFile>(source).path);
  if (!text) return std::unexpected(std::move(text.error()));
  return from_text(*text);
}

}  // namespace vexo::engine::config
