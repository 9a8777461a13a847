#pragma once
// Font families by the names the UI's text styles use. A style names a
// family the way the design does ("Inter Tight", "NotoSansJP"); this finds
// the installed family that stands in for it (on Linux through fontconfig:
// Inter Display from fonts-inter, the Noto Sans CJK families from
// fonts-noto-cjk, JetBrains Mono from fonts-jetbrains-mono) and the file
// that holds its face in a style.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vexo::platform {

struct InstalledFont {
  std::string family;  // the installed family, as the font system names it
  std::string style;
  std::filesystem::path file;
  int index = 0;  // face index inside a collection file (.ttc)
};

struct FontAlias {
  std::string_view name;                        // as the text styles name it
  std::span<const std::string_view> stand_ins;  // installed families, best first
};

// The names the UI asks for, each with its stand-ins.
std::span<const FontAlias> font_aliases();

// The installed face of exactly `family` in `style` (e.g. "Regular"), or
// none when the family is not installed. Other families the font system
// would substitute do not count.
std::optional<InstalledFont> find_installed_font(std::string_view family, std::string_view style);

// The face for a name the text styles use: the first installed stand-in of
// an alias, else the name itself when a family of that name is installed.
std::optional<InstalledFont> resolve_font_family(std::string_view name, std::string_view style = "Regular");

}  // namespace vexo::platform
