#include "engine/config/external_ui.hpp"

#include <boost/url/parse.hpp>

#include <cctype>
#include <string>

namespace vexo::engine::config {
namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

std::expected<void, EngineError> check_external_ui(std::string_view path) {
  if (trim(path).empty()) return std::unexpected(EngineError::InvalidConfig("external-ui must not be empty"));
  // The product runs on Windows: both separators count, and a drive letter
  // ("C:") is a prefix even without a root.
  bool drive = path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':';
  if (drive || is_separator(path.front())) {
    return std::unexpected(EngineError::InvalidConfig(
        "external-ui must be relative to the working directory, got the absolute path " + std::string(path)));
  }
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = start;
    while (end < path.size() && !is_separator(path[end])) ++end;
    if (path.substr(start, end - start) == "..") {
      return std::unexpected(EngineError::InvalidConfig("external-ui must stay inside the working directory, but " +
                                                        std::string(path) + " escapes it with `..`."));
    }
    start = end + 1;
  }
  return {};
}

std::expected<std::filesystem::path, EngineError> resolve_external_ui(const std::filesystem::path& working_dir,
                                                                      std::string_view path) {
  if (auto checked = check_external_ui(path); !checked) return std::unexpected(checked.error());
  return working_dir / std::filesystem::path(std::string(path));
}

std::expected<void, EngineError> parse_external_ui_url(std::string_view url) {
  // A fragment is allowed: it carries the download options ("#force=true").
  auto parsed = boost::urls::parse_uri(boost::urls::string_view(url.data(), url.size()));
  if (!parsed) {
    bool relative = boost::urls::parse_relative_ref(boost::urls::string_view(url.data(), url.size())).has_value();
    std::string reason = relative ? std::string("relative URL without a base") : parsed.error().message();
    return std::unexpected(EngineError::InvalidConfig("external-ui-url is not a valid URL: " + reason));
  }
  std::string scheme(parsed->scheme());
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "https") {
    return std::unexpected(EngineError::InvalidConfig(
        "external-ui-url must use https (the archive is written to disk and served to the browser, and there is "
        "no integrity check to fall back on), got scheme " +
        scheme));
  }
  if (!parsed->has_authority() || parsed->host().empty()) {
    return std::unexpected(EngineError::InvalidConfig("external-ui-url is not a valid URL: empty host"));
  }
  return {};
}

}  // namespace vexo::engine::config
