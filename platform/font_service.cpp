#include "platform/font_service.hpp"

#include <fontconfig/fontconfig.h>

#include <array>
#include <memory>
#include <mutex>

namespace vexo::platform {

namespace {

constexpr std::array<std::string_view, 3> kInterTight{"Inter Tight", "Inter Display", "Inter"};
constexpr std::array<std::string_view, 2> kNotoSc{"Noto Sans CJK SC", "Noto Sans SC"};
constexpr std::array<std::string_view, 2> kNotoJp{"Noto Sans CJK JP", "Noto Sans JP"};
constexpr std::array<std::string_view, 2> kNotoKr{"Noto Sans CJK KR", "Noto Sans KR"};
constexpr std::array<std::string_view, 1> kJetBrainsMono{"JetBrains Mono"};

constexpr std::array<FontAlias, 5> kFontAliases{{
    {"Inter Tight", kInterTight},
    {"NotoSansSC", kNotoSc},
    {"NotoSansJP", kNotoJp},
    {"NotoSansKR", kNotoKr},
    {"JetBrains Mono", kJetBrainsMono},
}};

struct FontPatternFree {
  void operator()(FcPattern* p) const { FcPatternDestroy(p); }
};
struct FontSetFree {
  void operator()(FcFontSet* s) const { FcFontSetDestroy(s); }
};
struct FontObjectSetFree {
  void operator()(FcObjectSet* s) const { FcObjectSetDestroy(s); }
};

std::string fontString(FcPattern* p, const char* object) {
  FcChar8* value = nullptr;
  if (FcPatternGetString(p, object, 0, &value) != FcResultMatch || value == nullptr) return {};
  return reinterpret_cast<const char*>(value);
}

}  // namespace

std::span<const FontAlias> font_aliases() { return kFontAliases; }

std::optional<InstalledFont> find_installed_font(std::string_view family, std::string_view style) {
  static std::once_flag init;
  std::call_once(init, [] { FcInit(); });
  const std::string fam(family);
  const std::string sty(style);
  std::unique_ptr<FcPattern, FontPatternFree> pattern(FcPatternCreate());
  if (!pattern) return std::nullopt;
  FcPatternAddString(pattern.get(), FC_FAMILY, reinterpret_cast<const FcChar8*>(fam.c_str()));
  std::unique_ptr<FcObjectSet, FontObjectSetFree> objects(
      FcObjectSetBuild(FC_FAMILY, FC_STYLE, FC_FILE, FC_INDEX, nullptr));
  std::unique_ptr<FcFontSet, FontSetFree> set(FcFontList(nullptr, pattern.get(), objects.get()));
  if (!set) return std::nullopt;
  std::optional<InstalledFont> any;
  for (int i = 0; i < set->nfont; ++i) {
    FcPattern* font = set->fonts[i];
    InstalledFont found;
    found.family = fam;
    found.file = fontString(font, FC_FILE);
    int index = 0;
    if (FcPatternGetInteger(font, FC_INDEX, 0, &index) == FcResultMatch) found.index = index;
    // A face lists several style names (localised ones too); any may match.
    bool styleMatches = false;
    FcChar8* value = nullptr;
    for (int n = 0; FcPatternGetString(font, FC_STYLE, n, &value) == FcResultMatch; ++n) {
      if (value == nullptr) continue;
      if (found.style.empty()) found.style = reinterpret_cast<const char*>(value);
      if (FcStrCmpIgnoreCase(value, reinterpret_cast<const FcChar8*>(sty.c_str())) == 0) {
        styleMatches = true;
        found.style = sty;
      }
    }
    if (found.file.empty()) continue;
    if (styleMatches) return found;
    if (!any) any = found;
  }
  // The family without the asked style still serves; the font system
  // synthesises what it lacks.
  return any;
}

std::optional<InstalledFont> resolve_font_family(std::string_view name, std::string_view style) {
  for (const auto& alias : kFontAliases) {
    if (alias.name != name) continue;
    for (auto family : alias.stand_ins) {
      if (auto font = find_installed_font(family, style)) return font;
    }
    return std::nullopt;
  }
  return find_installed_font(name, style);
}

}  // namespace vexo::platform
