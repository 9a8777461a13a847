// libFuzzer target: Set-Cookie values (one a line) applied to a jar. The
// jar keeps unique names of visible ASCII and no empty value.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string_view>

#include "engine/proxy/openconnect/http.hpp"
#include "engine/testing/fuzz_support.hpp"

using namespace vexo::engine::proxy::openconnect;
using vexo::engine::fuzz_support::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  CookieJar jar;
  HeaderList headers;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    headers.emplace_back("Set-Cookie", std::string(text.substr(0, nl)));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
  apply_cookie_headers(jar, headers);
  std::set<std::string> names;
  for (const auto& [name, value] : jar.pairs()) {
    check(names.insert(name).second && !name.empty() && !value.empty());
    for (char c : name) check(static_cast<unsigned char>(c) > 32 && static_cast<unsigned char>(c) < 127);
  }
  return 0;
}
