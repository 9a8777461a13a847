#include "platform/font_service.hpp"

#include <fontconfig/fontconfig.h>

#include <array>
#include <expected>
#include <memory>
#include <mutex>
#include <string>

#include "base/log/log.hpp"
#include "platform/lazy_library.hpp"

namespace vexo::platform {

namespace {

constexpr log::Logger kLog("vexo_platform::fonts");

// fontconfig (with freetype, expat, libpng under it) is loaded by the first
// lookup: the UI asks for its fonts, the engine's process never does.
struct FontApi {
  // decltype takes the signature from the fontconfig header without using the function, so these
  // members add no link dependency on the library.
  decltype(&FcInit) init = nullptr;
  decltype(&FcPatternCreate) pattern_create = nullptr;
  decltype(&FcPatternDestroy) pattern_destroy = nullptr;
  decltype(&FcPatternAddString) pattern_add_string = nullptr;
  decltype(&FcPatternGetString) pattern_get_string = nullptr;
  decltype(&FcPatternGetInteger) pattern_get_integer = nullptr;
  decltype(&FcObjectSetBuild) object_set_build = nullptr;
  decltype(&FcObjectSetDestroy) object_set_destroy = nullptr;
  decltype(&FcFontList) font_list = nullptr;
  decltype(&FcFontSetDestroy) font_set_destroy = nullptr;
  decltype(&FcStrCmpIgnoreCase) str_cmp_ignore_case = nullptr;
};

// The bound functions, fontconfig initialised; none (logged once) when the
// library is missing, and then no font is found.
const FontApi* font_api() {
  // The static initialiser runs once, even when several threads ask first at the same time. A
  // failure is kept as well: a null result stays null until the process ends, and the library is
  // not tried again.
  static const FontApi* bound = []() -> const FontApi* {
    static LazyLibrary library("libfontconfig.so.1", "libfontconfig1");
    auto api = library.table<FontApi>([](LazyLibrary& l, FontApi& f, std::string& error) {
      l.bind(f.init, "FcInit", error);
      l.bind(f.pattern_create, "FcPatternCreate", error);
      l.bind(f.pattern_destroy, "FcPatternDestroy", error);
      l.bind(f.pattern_add_string, "FcPatternAddString", error);
      l.bind(f.pattern_get_string, "FcPatternGetString", error);
      l.bind(f.pattern_get_integer, "FcPatternGetInteger", error);
      l.bind(f.object_set_build, "FcObjectSetBuild", error);
      l.bind(f.object_set_destroy, "FcObjectSetDestroy", error);
      l.bind(f.font_list, "FcFontList", error);
      l.bind(f.font_set_destroy, "FcFontSetDestroy", error);
      l.bind(f.str_cmp_ignore_case, "FcStrCmpIgnoreCase", error);
    });
    if (!api) {
      kLog.warn("installed fonts cannot be looked up: " + api.error());
      return nullptr;
    }
    (*api)->init();
    return *api;
  }();
  return bound;
}

constexpr std::array<std::string_view, 3> kInterTight{"Inter Tight", "Inter Display", "Inter"};
constexpr std::array<std::string_view, 2> kNotoSc{"Noto Sans CJK SC", "Noto Sans SC"};
constexpr std::array<std::string_view, 2> kNotoJp{"Noto Sans CJK JP", "Noto Sans JP"};
constexpr std::array<std::string_view, 2> kNotoKr{"Noto Sans CJK KR", "Noto Sans KR"};
constexpr std::array<std::string_view, 1> kJetBrainsMono{"JetBrains Mono"};

// The spans point into the constexpr arrays above, which live as long as the program, so callers
// may keep what font_aliases() returns.
constexpr std::array<FontAlias, 5> kFontAliases{{
    {"Inter Tight", kInterTight},
    {"NotoSansSC", kNotoSc},
    {"NotoSansJP", kNotoJp},
    {"NotoSansKR", kNotoKr},
    {"JetBrains Mono", kJetBrainsMono},
}};

// The deleters use font_api() without a null check: unique_ptr skips them for a null pointer, and
// a non-null one can only have come from a call through the bound table.
struct FontPatternFree {
  void operator()(FcPattern* p) const { font_api()->pattern_destroy(p); }
};
struct FontSetFree {
  void operator()(FcFontSet* s) const { font_api()->font_set_destroy(s); }
};
struct FontObjectSetFree {
  void operator()(FcObjectSet* s) const { font_api()->object_set_destroy(s); }
};

std::string fontString(const FontApi& fc, FcPattern* p, const char* object) {
  FcChar8* value = nullptr;
  // Index 0 asks for the first value of the property. The text belongs to the pattern, so it is
  // copied into a string that outlives the font set.
  if (fc.pattern_get_string(p, object, 0, &value) != FcResultMatch || value == nullptr) return {};
  return reinterpret_cast<const char*>(value);
}

}  // namespace

std::span<const FontAlias> font_aliases() { return kFontAliases; }

std::optional<InstalledFont> find_installed_font(std::string_view family, std::string_view style) {
  const FontApi* api = font_api();
  if (api == nullptr) return std::nullopt;
  const FontApi& fc = *api;
  // The views need not end in a zero byte, which the C functions rely on, hence the copies.
  const std::string fam(family);
  const std::string sty(style);
  std::unique_ptr<FcPattern, FontPatternFree> pattern(fc.pattern_create());
  if (!pattern) return std::nullopt;
  fc.pattern_add_string(pattern.get(), FC_FAMILY, reinterpret_cast<const FcChar8*>(fam.c_str()));
  // The object set names the properties each listed face will carry; one left out here could not
  // be read in the loop below. The null ends the variadic list.
  std::unique_ptr<FcObjectSet, FontObjectSetFree> objects(
      fc.object_set_build(FC_FAMILY, FC_STYLE, FC_FILE, FC_INDEX, nullptr));
  // FcFontList returns only the fonts that match the pattern, whereas FcFontMatch would answer
  // with the closest substitute. The null config means the current one.
  std::unique_ptr<FcFontSet, FontSetFree> set(fc.font_list(nullptr, pattern.get(), objects.get()));
  if (!set) return std::nullopt;
  std::optional<InstalledFont> any;
  for (int i = 0; i < set->nfont; ++i) {
    FcPattern* font = set->fonts[i];
    InstalledFont found;
    found.family = fam;
    found.file = fontString(fc, font, FC_FILE);
    int index = 0;
    if (fc.pattern_get_integer(font, FC_INDEX, 0, &index) == FcResultMatch) found.index = index;
    // A face lists several style names (localised ones too); any may match.
    bool styleMatches = false;
    FcChar8* value = nullptr;
    for (int n = 0; fc.pattern_get_string(font, FC_STYLE, n, &value) == FcResultMatch; ++n) {
      if (value == nullptr) continue;
      // The first listed style name is kept for the fallback; a match replaces it with the
      // caller's spelling, so asking for "regular" reports "regular" even if the face says
      // "Regular".
      if (found.style.empty()) found.style = reinterpret_cast<const char*>(value);
      if (fc.str_cmp_ignore_case(value, reinterpret_cast<const FcChar8*>(sty.c_str())) == 0) {
        styleMatches = true;
        found.style = sty;
      }
    }
    // A face without a file is of no use to the caller, so it is passed over even when its style
    // matches.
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
      // Family order outranks style: if Inter Display is installed without the asked style, its
      // fallback face is returned and Inter is not tried.
      if (auto font = find_installed_font(family, style)) return font;
    }
    return std::nullopt;
  }
  return find_installed_font(name, style);
}

}  // namespace vexo::platform
