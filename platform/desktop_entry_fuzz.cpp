// libFuzzer target: the desktop-entry text rules over hostile bytes. The
// input is split at its first NUL into a key file (a user's mimeapps.list,
// say) and a program path. Besides crashes it checks that setting the one
// key reads back, that removing it leaves none, that a removal with nothing
// to remove changes no byte, and that a path a desktop entry can hold comes
// back from its Exec line as one argument.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/desktop_entry.hpp"

namespace {

namespace de = vexo::platform::desktop_entry;

void desktop_entry_check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto nul = input.find('\0');
  const std::string_view text = input.substr(0, nul);
  const std::string_view path = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);

  constexpr std::string_view group = "Default Applications";
  constexpr std::string_view key = "x-scheme-handler/clash";
  const std::string value = "vexo-zavira-clash.desktop;";
  const std::string set = de::with_value(text, group, key, value);
  desktop_entry_check(de::find_value(set, group, key) == value);
  const std::string removed = de::with_value(set, group, key, std::nullopt);
  desktop_entry_check(!de::find_value(removed, group, key).has_value());
  desktop_entry_check(de::with_value(removed, group, key, std::nullopt) == removed);
  if (!de::find_value(text, group, key)) desktop_entry_check(de::with_value(text, group, key, std::nullopt) == text);
  (void)de::split_list(de::find_value(text, group, "text/html").value_or(""));

  if (auto raw = de::find_value(text, "Desktop Entry", "Exec")) {
    if (auto unescaped = de::unescape_value(*raw)) (void)de::split_exec(*unescaped);
  }
  if (!path.empty() && de::representable(path)) {
    const auto args = de::split_exec(*de::unescape_value(de::escape_value(de::exec_value(path, {"%u"}))));
    desktop_entry_check(args.has_value() && args->size() == 2 && (*args)[0] == path && (*args)[1] == "%u");
  }
  return 0;
}
