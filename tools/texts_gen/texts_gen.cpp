// texts_gen: turns the UI text catalogue's data (app/texts/data/*.json, one
// file per message group) into the catalogue's C++ sources, so that the
// wording lives in data and the accessors cannot drift from it:
//
//   <out>/app/texts/<group>_texts.hpp   the group's accessor declarations
//   <out>/app/texts/<group>_texts.cpp   their definitions (message numbers)
//   <out>/app/texts/languages.hpp       the 19 language classes and codes
//   <out>/app/texts/languages.cpp       the language table, the plural rules
//   <out>/app/texts/texts_<lang>.cpp    one language's UTF-8 table
//   <out>/app/texts/english_table_test.cpp  every accessor against the English data
//   <out>/app/texts/native_tables_test.cpp  every accessor in each complete language
//
// Usage: texts_gen [--partial] <data folder> <output folder>
//
// The data is refused (exit code 1, the reasons on stderr) when a file is
// not valid JSON, a key repeats across files, a kind or type is unknown, a
// plural's count is not an int argument, a text's placeholders differ from
// the English ones (each argument exactly once; a plural form may leave its
// count out), a plural form's category is not one its language's rule knows
// ("zero", "one" and "two" are exact-count forms every language may give),
// "other" is missing, a language is not one of the 19, or a language does
// not give a message (each named by key and language; the catalogue has no
// stand-in). --partial lets missing texts through, counted per language on
// stdout, for checking a language while it is being written; its tables are
// not for building the app.
//
// Every text: ASCII digits only, and no direction controls but balanced
// U+2068 … U+2069 isolates (see check_marks).
//
// <data folder>/style/ may hold a style sheet per language (<lang>.json:
// "language", "register", "quotes": [open, close], "script" (cyrillic,
// latin, arabic, han, japanese, hangul), "glossary", "sameAsEnglish",
// "isolates": {message key: [placeholder letters]}, "tokenForms": {token:
// [the language's own words for it]}) and complete.json, a list
// of languages every message must have; a complete language needs a sheet
// that names its script. Every text of a language with a style sheet is
// checked further (see check_style): the English text's tokens kept, no
// untranslated copy of the English, no "...", the language's quotes and
// script, no "(s)", Chinese and Japanese punctuation and spacing, and the
// isolates the sheet asks for.
//
// Messages are numbered by file name order, then by their order in the file.
// Each message takes one slot of the language tables, a plural message six
// (zero, one, two, few, many, other).

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

const std::vector<std::string> kLanguages = {"ar", "az", "be", "de", "en", "es", "fa", "fr", "it", "ja",
                                             "kk", "ko", "pt", "ru", "tk", "tr", "uk", "uz", "zh"};

const std::vector<std::string> kCategories = {"zero", "one", "two", "few", "many", "other"};

// The plural rules of whole counts, one family per row: its languages, and
// per category the condition on n (n >= 0) that puts n there; "other" takes
// the rest. Turkmen has no rule of its own and takes the default (all other).
struct RuleFamily {
  std::vector<std::string> languages;
  std::vector<std::pair<std::string, std::string>> conditions;  // category, C++ condition on n
};

const std::vector<RuleFamily> kRules = {
    {{"ar"},
     {{"zero", "n == 0"},
      {"one", "n == 1"},
      {"two", "n == 2"},
      {"few", "n % 100 >= 3 && n % 100 <= 10"},
      {"many", "n % 100 >= 11 && n % 100 <= 99"}}},
    {{"be", "ru", "uk"},
     {{"one", "n % 10 == 1 && n % 100 != 11"},
      {"few", "n % 10 >= 2 && n % 10 <= 4 && !(n % 100 >= 12 && n % 100 <= 14)"},
      {"many", "true"}}},
    {{"de", "en", "az", "kk", "tr", "uz"}, {{"one", "n == 1"}}},
    {{"fa"}, {{"one", "n == 0 || n == 1"}}},
    {{"fr", "pt"}, {{"one", "n == 0 || n == 1"}, {"many", "n != 0 && n % 1000000 == 0"}}},
    {{"es", "it"}, {{"one", "n == 1"}, {"many", "n != 0 && n % 1000000 == 0"}}},
    {{"ja", "ko", "zh", "tk"}, {}},
};

const std::set<std::string> kCppKeywords = {
    "alignas", "alignof", "and", "and_eq", "asm", "auto", "bitand", "bitor", "bool", "break", "case", "catch", "char",
    "char8_t", "char16_t", "char32_t", "class", "compl", "concept", "const", "consteval", "constexpr", "constinit",
    "const_cast", "continue", "co_await", "co_return", "co_yield", "decltype", "default", "delete", "do", "double",
    "dynamic_cast", "else", "enum", "explicit", "export", "extern", "false", "float", "for", "friend", "goto", "if",
    "inline", "int", "long", "mutable", "namespace", "new", "noexcept", "not", "not_eq", "nullptr", "operator", "or",
    "or_eq", "private", "protected", "public", "register", "reinterpret_cast", "requires", "return", "short", "signed",
    "sizeof", "static", "static_assert", "static_cast", "struct", "switch", "template", "this", "thread_local", "throw",
    "true", "try", "typedef", "typeid", "typename", "union", "unsigned", "using", "virtual", "void", "volatile",
    "wchar_t", "while", "xor", "xor_eq", "final", "override", "import", "module",
    // Parameter names that would clash with the generated code itself.
    "l", "detail"};

struct Arg {
  std::string name;
  bool is_int = false;
};

struct Message {
  std::string key;
  std::string kind;  // constant, args, plural
  std::vector<Arg> args;
  int count = -1;  // plural: index of the count argument
  std::string file;
  // Per language: a text (constant/args) or category -> form (plural).
  std::map<std::string, std::string> text;
  std::map<std::string, std::map<std::string, std::string>> forms;
  std::size_t slot = 0;
};

struct Group {
  std::string name;
  std::string title;
  std::vector<Message> messages;
};

std::vector<std::string> g_errors;

void fail(const std::string& where, const std::string& what) { g_errors.push_back(where + ": " + what); }

bool is_identifier(const std::string& s) {
  if (s.empty() || !(s[0] >= 'a' && s[0] <= 'z')) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
}

std::string cpp_name(const std::string& s) { return kCppKeywords.count(s) ? s + "_" : s; }

const RuleFamily* family_of(const std::string& lang) {
  for (const auto& f : kRules)
    if (std::find(f.languages.begin(), f.languages.end(), lang) != f.languages.end()) return &f;
  return nullptr;
}

bool category_allowed(const std::string& lang, const std::string& cat) {
  if (cat == "other" || cat == "zero" || cat == "one" || cat == "two") return true;
  const RuleFamily* f = family_of(lang);
  if (f == nullptr) return false;
  for (const auto& [c, cond] : f->conditions)
    if (c == cat) return true;
  return false;
}

// The placeholders of a text ({a}..{d} -> argument index), or a reason.
std::optional<std::string> placeholders(const std::string& text, std::size_t arg_count, std::vector<int>& uses) {
  uses.assign(arg_count, 0);
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '}') return std::string("a \"}\" outside a placeholder");
    if (c != '{') continue;
    if (i + 2 >= text.size() || text[i + 2] != '}' || text[i + 1] < 'a' || text[i + 1] > 'd')
      return std::string("a \"{\" that is not one of {a}..{d}");
    std::size_t idx = static_cast<std::size_t>(text[i + 1] - 'a');
    if (idx >= arg_count) return "placeholder {" + std::string(1, text[i + 1]) + "} has no argument";
    ++uses[idx];
    i += 2;
  }
  return std::nullopt;
}

// The placeholders of a text against the English ones: each argument the
// English text uses exactly once, none it leaves out (a message may take an
// argument that no language shows); a plural's count (m.count) may be left
// out of any form.
void check_text(const std::string& where, const std::string& text, const Message& m, const std::vector<int>& english) {
  std::vector<int> uses;
  if (auto bad = placeholders(text, m.args.size(), uses)) {
    fail(where, *bad);
    return;
  }
  for (std::size_t i = 0; i < uses.size(); ++i) {
    std::string ph = "{" + std::string(1, static_cast<char>('a' + i)) + "}";
    bool is_count = static_cast<int>(i) == m.count;
    if (uses[i] > 1) fail(where, "placeholder " + ph + " appears " + std::to_string(uses[i]) + " times");
    else if (uses[i] == 0 && english[i] > 0 && !is_count) fail(where, "placeholder " + ph + " is missing");
    else if (uses[i] > 0 && english[i] == 0 && !is_count)
      fail(where, "placeholder " + ph + " is not in the English text");
  }
}


// ---- Style sheets ----

struct Style {
  std::string open, close;  // quotes; empty when the sheet gives none
  std::string script;       // one of kScripts, or empty
  std::set<std::string> same_as_english;
  // Right-to-left languages: the placeholders of a message that stand for
  // left-to-right values (addresses, paths, versions) and so sit inside an
  // isolate pair, by message key.
  std::map<std::string, std::vector<int>> isolates;
  // A token the language writes in its own words ("QR" as Chinese 二维码).
  std::map<std::string, std::vector<std::string>> token_forms;
};

const std::vector<std::string> kScripts = {"cyrillic", "latin", "arabic", "han", "japanese", "hangul"};

std::map<std::string, Style> g_styles;
std::vector<std::string> g_complete;
// Per language with a style sheet: every code point its texts use, for the
// letters a language's texts must show somewhere.
std::map<std::string, std::set<char32_t>> g_seen;

std::u32string decode(const std::string& s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1f) : len == 3 ? (c & 0x0f) : (c & 0x07);
    for (int k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
    out += cp;
    i += static_cast<std::size_t>(len);
  }
  return out;
}

std::string encode(char32_t cp) {
  std::string s;
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    s += static_cast<char>(0xc0 | (cp >> 6));
    s += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    s += static_cast<char>(0xe0 | (cp >> 12));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    s += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    s += static_cast<char>(0xf0 | (cp >> 18));
    s += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    s += static_cast<char>(0x80 | (cp & 0x3f));
  }
  return s;
}

std::string encode_all(const std::u32string& text) {
  std::string out;
  for (char32_t c : text) out += encode(c);
  return out;
}

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The tokens of an English text: what every translation keeps verbatim.
// Kept narrow on purpose, so that a correct translation never trips it:
// - the product's name and the protocol and product names below, as whole
//   words (so "HTTP" is not found in "HTTPUpgrade"), case as written;
// - a URL: scheme:// and what follows up to a space, less trailing
//   punctuation; a domain name ending in .com/.org/.net/.io/.ru, with its path;
// - an IPv4 address or CIDR (127.0.0.1, 8.8.8.8/32, 172.16/12);
// - a file name or pattern ending in .conf/.txt/.json/.yaml/.yml/.log
//   (".conf", "*.conf", "app_state.json");
// - a command: "sudo" and the code-like words after it (lower-case letters,
//   digits, - . / _ and $VARIABLES), so "sudo (Linux)" gives none;
// - "pin-sha256:", <word> such as "<local>", and Ctrl+X style key chords.
// Units (MB, s, min) and words like URL or VPN are left to the translator.
std::vector<std::string> find_english_tokens(const std::string& en);

// Every language asks for the tokens of the same English texts: found once.
const std::vector<std::string>& english_tokens(const std::string& en) {
  static std::map<std::string, std::vector<std::string>> found;
  auto it = found.find(en);
  if (it == found.end()) it = found.emplace(en, find_english_tokens(en)).first;
  return it->second;
}

std::vector<std::string> find_english_tokens(const std::string& en) {
  static const std::vector<std::string> kNames = {
      "Vexo Zavira", "WireGuard", "AmneziaWG", "VLESS",     "VMess", "Trojan",  "Shadowsocks", "SOCKS5",
      "HTTP",        "HTTPS",     "AnyTLS",    "Hysteria2", "TUIC",  "Clash",   "AnyConnect",  "Cisco",
      "Telegram",    "QR",        "TUN",       "DNS",       "GeoIP", "GeoSite", "IPv4",        "IPv6"};
  static const std::vector<std::regex> kPatterns = {
      std::regex(R"([a-z][a-z0-9+.-]*://[^\s]*)"),
      std::regex(R"((?:[a-z0-9-]+\.)+(?:com|org|net|io|ru)(?:/[A-Za-z0-9_./-]*)?)"),
      std::regex(R"(\d{1,3}(?:\.\d{1,3}){3}(?:/\d{1,2})?|\d{1,3}(?:\.\d{1,3})*/\d{1,2})"),
      std::regex(R"([A-Za-z0-9_*-]*\.(?:conf|txt|json|yaml|yml|log))"),
      std::regex(R"(sudo(?: [a-z$-][A-Za-z0-9_$./-]*)+)"),
      std::regex(R"(pin-sha256:|<[a-z]+>|(?:Ctrl|Shift|Alt|Cmd)(?:\+[A-Za-z0-9]+)+)"),
  };
  std::vector<std::string> tokens;
  auto add = [&](std::string t) {
    if (!t.empty() && std::find(tokens.begin(), tokens.end(), t) == tokens.end()) tokens.push_back(std::move(t));
  };
  for (const auto& name : kNames)
    for (std::size_t at = en.find(name); at != std::string::npos; at = en.find(name, at + 1)) {
      std::size_t end = at + name.size();
      if ((at == 0 || !is_ascii_alnum(en[at - 1])) && (end == en.size() || !is_ascii_alnum(en[end]))) add(name);
    }
  for (const auto& re : kPatterns)
    for (auto it = std::sregex_iterator(en.begin(), en.end(), re); it != std::sregex_iterator(); ++it) {
      std::size_t at = static_cast<std::size_t>(it->position());
      std::string t = it->str();
      // A match inside a longer word or number is no token of its own.
      if (at > 0 && (is_ascii_alnum(en[at - 1]) || en[at - 1] == '.') && t[0] != '.' && t[0] != '<') continue;
      // Sentence punctuation after a URL is not part of it.
      auto ends_scheme = [&] { return t.size() >= 3 && t.compare(t.size() - 3, 3, "://") == 0; };
      while (!t.empty() && std::string(".,;:!?)'\"").find(t.back()) != std::string::npos && !ends_scheme() &&
             t != "pin-sha256:")
        t.pop_back();
      add(t);
    }
  return tokens;
}

// The text with every token of the English blanked out: quotes, dots and
// letters inside code, addresses and names are not the language's own.
std::string masked(std::string text, const std::vector<std::string>& tokens) {
  for (const auto& t : tokens)
    for (std::size_t at = text.find(t); at != std::string::npos; at = text.find(t, at + 1))
      text.replace(at, t.size(), std::string(t.size(), ' '));
  return text;
}

std::string code_point(char32_t c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(c));
  return "\"" + encode(c) + "\" (" + buf + ")";
}

bool is_cyrillic(char32_t c) { return c >= 0x400 && c <= 0x52f; }

// Arabic-script letters and their marks; the block's digits, punctuation
// and signs are not letters.
bool is_arabic(char32_t c) {
  if (c >= 0x600 && c <= 0x6ff)
    return !(c <= 0x61f || (c >= 0x660 && c <= 0x66d) || c == 0x6d4 || (c >= 0x6f0 && c <= 0x6f9));
  return (c >= 0x750 && c <= 0x77f) || (c >= 0xfb50 && c <= 0xfdff) || (c >= 0xfe70 && c <= 0xfeff);
}
bool is_han(char32_t c) {
  return (c >= 0x4e00 && c <= 0x9fff) || (c >= 0x3400 && c <= 0x4dbf) || (c >= 0xf900 && c <= 0xfaff);
}
bool is_kana(char32_t c) { return (c >= 0x3041 && c <= 0x30ff && c != 0x30fb) || (c >= 0x31f0 && c <= 0x31ff); }
bool is_hangul(char32_t c) {
  return (c >= 0xac00 && c <= 0xd7a3) || (c >= 0x1100 && c <= 0x11ff) || (c >= 0x3131 && c <= 0x318e);
}

bool is_letter(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= 0xc0 && c <= 0x24f && c != 0xd7 && c != 0xf7) ||
         c == 0x259 || c == 0x18f || c == 0x2bb || is_cyrillic(c) || is_arabic(c) || is_han(c) || is_kana(c) ||
         is_hangul(c);
}

// The words of a text (runs of letters), lower-cased where ASCII.
std::vector<std::u32string> words(const std::string& text) {
  std::vector<std::u32string> out(1);
  for (char32_t c : decode(text)) {
    if (is_letter(c)) out.back() += (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c;
    else if (!out.back().empty()) out.emplace_back();
  }
  if (out.back().empty()) out.pop_back();
  return out;
}

// Whether a text has words of its own: words outside the English text's
// tokens and placeholders that the English does not have ("URL GeoIP" for
// "GeoIP URL" has none).
bool own_letters(const std::string& text, const std::string& en) {
  static const std::regex placeholder(R"(\{[a-d]\})");
  const auto english = words(std::regex_replace(en, placeholder, " "));
  for (const auto& w : words(std::regex_replace(masked(text, english_tokens(en)), placeholder, " ")))
    if (std::find(english.begin(), english.end(), w) == english.end()) return true;
  return false;
}

// Letters that tell another language's text: Russian has no і ї є ў,
// Ukrainian no ы э ъ ё, Belarusian no и щ ъ.
// Persian writes ی and ک where Arabic writes ي ى and ك, and Arabic has no
// گ پ چ ژ; Simplified Chinese none of the traditional forms.
const std::map<std::string, std::u32string> kForeignLetters = {
    {"ru", U"іїєўІЇЄЎ"},
    {"uk", U"ыэъёЫЭЪЁ"},
    {"be", U"ищъИЩЪ"},
    {"fa", U"\u064a\u0649\u0643"},
    {"ar", U"\u06cc\u06a9\u06af\u067e\u0686\u0698"},
    {"zh", U"們這說網設連線開關體與為會時發對錯應選擇問題號碼據訊過頁"}};

// Letters every language's texts together must show (case aside): a
// language written without them was typed on the wrong keyboard.
struct NeededLetters {
  std::string lang;
  std::u32string lower, upper;
};
// Turkish's dotless ı counts only in lower case: its capital is the
// English I.
const std::vector<NeededLetters> kNeededLetters = {{"kk", U"әғқңөұү", U"ӘҒҚҢӨҰҮ"},
                                                   {"tk", U"äňýž", U"ÄŇÝŽ"},
                                                   {"tr", U"ığş", U"ıĞŞ"},
                                                   {"az", U"əğış", U"ƏĞıŞ"},
                                                   {"fa", U"\u06cc\u06a9", U"\u06cc\u06a9"},
                                                   {"ar", U"\u064a\u0643\u0629", U"\u064a\u0643\u0629"},
                                                   {"ja", U"のをす", U"のをす"}};

bool is_blank(char32_t c) { return c == ' ' || c == '\n' || c == 0xa0 || c == 0x202f; }

// Whether the mark at `i` ends an ASCII word the English writes with the
// same mark ("process:", "payload:"): a keyword of the rule syntax, not
// punctuation.
bool ends_english_keyword(const std::u32string& cps, std::size_t i, const std::string& en) {
  std::size_t from = i;
  while (from > 0 && cps[from - 1] < 0x80 && (std::isalnum(static_cast<int>(cps[from - 1])) || cps[from - 1] == '-'))
    --from;
  return from < i && en.find(encode_all(cps.substr(from, i - from + 1))) != std::string::npos;
}

// French typography: U+00A0 before ":" and inside « », U+202F before ";",
// "!" and "?" (punctuation only: a colon inside "host:port" is none).
void check_french_spacing(const std::string& where, const std::u32string& cps, const std::string& en) {
  for (std::size_t i = 0; i < cps.size(); ++i) {
    const char32_t c = cps[i];
    if (c == ':' && ends_english_keyword(cps, i, en)) continue;
    const bool ends = i + 1 == cps.size() || is_blank(cps[i + 1]) || cps[i + 1] == U'»';
    const char32_t before = i == 0 ? U'\0' : cps[i - 1];
    const auto wanted = [&](char32_t space, const std::string& name) {
      if (before == space) return;
      fail(where, (before == ' ' ? std::string("a plain space before \"") : "no " + name + " before \"") + encode(c) +
                      "\" (French spacing wants " + name + ")");
    };
    if (c == ':' && ends && i > 0) wanted(0xa0, "U+00A0");
    if ((c == ';' || c == '!' || c == '?') && ends && i > 0) wanted(0x202f, "U+202F");
    if (c == U'«' && (i + 1 == cps.size() || cps[i + 1] != 0xa0)) fail(where, "no U+00A0 after \"«\" (French spacing)");
    if (c == U'»' && before != 0xa0) fail(where, "no U+00A0 before \"»\" (French spacing)");
  }
}

// Spanish opens a question with ¿ and an exclamation with ¡.
void check_spanish_marks(const std::string& where, const std::u32string& cps) {
  if (std::none_of(cps.begin(), cps.end(), is_letter)) return;  // a mark alone ("?") is an icon
  const auto count = [&](char32_t c) { return std::count(cps.begin(), cps.end(), c); };
  if (count(U'?') > count(U'¿')) fail(where, "a question without its opening \"¿\"");
  if (count(U'!') > count(U'¡')) fail(where, "an exclamation without its opening \"¡\"");
}

// Brazilian Portuguese: none of the European forms.
void check_brazilian_words(const std::string& where, const std::string& own) {
  static const std::vector<std::u32string> kEuropean = {U"ficheir", U"ecrã", U"utilizador", U"registo"};
  for (const auto& w : words(own))
    for (const auto& stem : kEuropean)
      if (w.compare(0, stem.size(), stem) == 0) fail(where, "European Portuguese \"" + encode_all(w) + "\"");
}

// Chinese and Japanese: full-width punctuation beside their own text;
// Chinese also sets one space between it and Latin letters, digits or a
// placeholder. `cps` is the text with the English's tokens blanked, `whole`
// the text, `en` the English.
void check_cjk_marks(const std::string& where, const std::string& script, const std::u32string& cps,
                     const std::u32string& whole, const std::string& en) {
  const auto own = [&](char32_t c) { return is_han(c) || (script == "japanese" && is_kana(c)); };
  const auto at = [&](std::size_t i) { return i < cps.size() ? cps[i] : U'\0'; };
  // Chinese: every one of these has a full-width form; Japanese: the comma
  // and the full stop (its given texts keep ": " before a detail).
  const std::u32string ascii = script == "han" ? U",.:;!?()" : U",.";
  const std::u32string wide = script == "han" ? U"，。：；！？（）" : U"、。";
  for (std::size_t i = 0; i < cps.size(); ++i) {
    const std::size_t which = ascii.find(cps[i]);
    if (which == std::u32string::npos) continue;
    if (ends_english_keyword(cps, i, en)) continue;
    const bool after = i > 0 && own(cps[i - 1]);
    const bool before = own(at(i + 1)) && cps[i] != U'.';
    if (after || before)
      fail(where, "\"" + encode(cps[i]) + "\" beside " + (script == "han" ? "Chinese" : "Japanese") + " text (\"" +
                      encode(wide[which]) + "\" belongs there)");
  }
  // Japanese writes short counts tight ("{a}日前"), so only Chinese spaces.
  if (script != "han") return;
  const auto latin = [](char32_t c) { return c < 0x80 && (std::isalnum(static_cast<int>(c)) || c == '{' || c == '}'); };
  for (std::size_t i = 1; i < whole.size(); ++i) {
    if (!((own(whole[i - 1]) && latin(whole[i])) || (latin(whole[i - 1]) && own(whole[i])))) continue;
    // A placeholder the English glues to its word ("removed{b}") stays glued.
    const bool opens = whole[i] == U'{' && i + 2 < whole.size();
    const bool closes = whole[i - 1] == U'}' && i >= 3;
    const std::string ph = opens ? encode_all(whole.substr(i, 3)) : closes ? encode_all(whole.substr(i - 3, 3)) : "";
    const std::size_t in_en = ph.empty() ? std::string::npos : en.find(ph);
    if (in_en != std::string::npos &&
        ((opens && in_en > 0 && en[in_en - 1] != ' ') ||
         (closes && in_en + 3 < en.size() && std::isalnum(static_cast<unsigned char>(en[in_en + 3])))))
      continue;
    fail(where, "no space between \"" + encode(whole[i - 1]) + "\" and \"" + encode(whole[i]) + "\"");
  }
}

void check_style(const std::string& where, const std::string& lang, const std::string& text, const std::string& en) {
  const Style& st = g_styles.at(lang);
  const auto& tokens = english_tokens(en);
  for (const auto& t : tokens) {
    if (text.find(t) != std::string::npos) continue;
    const auto forms = st.token_forms.find(t);
    if (forms != st.token_forms.end() &&
        std::any_of(forms->second.begin(), forms->second.end(),
                    [&](const std::string& f) { return text.find(f) != std::string::npos; }))
      continue;
    fail(where, "\"" + t + "\" of the English text is missing");
  }
  if (text == en && !st.same_as_english.count(text)) {
    // Only tokens and placeholders: the same in every language.
    std::string rest = std::regex_replace(masked(en, tokens), std::regex(R"(\{[a-d]\})"), " ");
    if (std::any_of(rest.begin(), rest.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }))
      fail(where, "the English text itself (not in the style sheet's sameAsEnglish)");
  }
  const std::string own = masked(text, tokens);
  if (own.find("...") != std::string::npos) fail(where, "\"...\" instead of \"…\"");
  if (own.find("(s)") != std::string::npos) fail(where, "an English \"(s)\"");
  const std::u32string cps = decode(own);
  g_seen[lang].insert(cps.begin(), cps.end());
  if (!st.open.empty()) {
    // A straight quote pair is the English's own code ("\":\"", a field
    // name) when the English quotes the same word the same way.
    for (std::size_t at = own.find('"'); at != std::string::npos; at = own.find('"', at + 1)) {
      std::size_t end = own.find('"', at + 1);
      std::string inner = end == std::string::npos ? "" : own.substr(at + 1, end - at - 1);
      bool code = !inner.empty() && inner.find_first_of(" {") == std::string::npos &&
                  en.find("\"" + inner + "\"") != std::string::npos;
      if (!code) {
        fail(where, "straight quotes \" instead of " + st.open + "…" + st.close);
        break;
      }
      at = end;
    }
    static const std::u32string kQuotes = U"«»„“”‹›「」『』";
    const std::u32string mine = decode(st.open + st.close);
    for (char32_t c : kQuotes)
      if (mine.find(c) == std::u32string::npos && cps.find(c) != std::u32string::npos)
        fail(where, "quote " + code_point(c) + " is not the language's " + st.open + "…" + st.close);
  }
  const auto any = [&](bool (*of)(char32_t)) { return std::any_of(cps.begin(), cps.end(), of); };
  const bool own_words = text != en && own_letters(text, en);
  if (st.script != "cyrillic" && any(is_cyrillic))
    fail(where, "a Cyrillic letter in a language not written in Cyrillic");
  if (st.script == "cyrillic" && own_words && !any(is_cyrillic))
    fail(where, "no Cyrillic letter in a language written in Cyrillic");
  if (st.script == "arabic" && own_words && !any(is_arabic))
    fail(where, "no Arabic letter in a language written in Arabic script");
  if (st.script == "han" && own_words && !any(is_han)) fail(where, "no Han character in a language written in Han");
  if (st.script == "japanese" && own_words && !any(is_kana) && !any(is_han))
    fail(where, "no kana or kanji in Japanese");
  if (st.script == "hangul" && own_words && !any(is_hangul)) fail(where, "no Hangul in Korean");
  if ((st.script == "han" || st.script == "hangul") && any(is_kana)) fail(where, "kana in a language without kana");
  if ((st.script == "han" || st.script == "japanese") && any(is_hangul)) fail(where, "Hangul in a language without it");
  if (st.script == "han" || st.script == "japanese") check_cjk_marks(where, st.script, cps, decode(text), en);
  if (auto it = kForeignLetters.find(lang); it != kForeignLetters.end())
    for (char32_t c : it->second)
      if (cps.find(c) != std::u32string::npos) fail(where, "letter " + code_point(c) + " is not of this language");
  if (lang == "fr") check_french_spacing(where, cps, en);
  if (lang == "es") check_spanish_marks(where, cps);
  if (lang == "pt") check_brazilian_words(where, own);
  if (lang == "uz")
    for (std::size_t i = 1; i < cps.size(); ++i)
      if (std::u32string(U"oOgG").find(cps[i - 1]) != std::u32string::npos &&
          std::u32string(U"\u2018'`").find(cps[i]) != std::u32string::npos)
        fail(where, "o/g takes U+02BB \"ʻ\", not " + code_point(cps[i]));
}

// Every language: the digits are ASCII (an inserted number always is, so a
// sentence never mixes digit forms), and the only direction controls are
// isolate pairs (U+2068 … U+2069) around left-to-right runs; the texts
// reach the display raw, so an embedding, override or mark would reorder
// whatever follows it.
void check_marks(const std::string& where, const std::string& text) {
  int depth = 0;
  for (char32_t c : decode(text)) {
    if ((c >= 0x660 && c <= 0x669) || (c >= 0x6f0 && c <= 0x6f9))
      fail(where, "digit " + code_point(c) + " (digits are ASCII 0-9)");
    else if (c == 0x61c || c == 0x200e || c == 0x200f || (c >= 0x202a && c <= 0x202e) || c == 0x2066 || c == 0x2067)
      fail(where, "direction control " + code_point(c) + " (only U+2068 … U+2069 isolates)");
    else if (c == 0x2068) ++depth;
    else if (c == 0x2069 && --depth < 0) break;
  }
  if (depth != 0) fail(where, "an isolate U+2068 without its U+2069, or the reverse");
}

// The placeholders a right-to-left language's style sheet names for a
// message each stand inside an isolate pair.
void check_isolates(const std::string& where, const std::string& text, const std::vector<int>& wanted) {
  const std::u32string cps = decode(text);
  for (int i : wanted) {
    const std::u32string ph = {U'{', static_cast<char32_t>(U'a' + i), U'}'};
    const std::size_t at = cps.find(ph);
    if (at == std::u32string::npos) continue;  // a missing placeholder is refused on its own
    int depth = 0;
    for (std::size_t k = 0; k < at; ++k) depth += cps[k] == 0x2068 ? 1 : cps[k] == 0x2069 ? -1 : 0;
    if (depth <= 0) fail(where, "placeholder " + encode_all(ph) + " is not inside U+2068 … U+2069");
  }
}

// The JSON files of a folder, by name.
std::vector<fs::path> json_files(const fs::path& dir, std::error_code& ec) {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.is_regular_file() && e.path().extension() == ".json") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  return files;
}

// A file's JSON, or nothing and a refusal naming it as `where`.
std::optional<json> read_json(const fs::path& path, const std::string& where) {
  try {
    std::ifstream in(path, std::ios::binary);
    return json::parse(in);
  } catch (const std::exception& e) {
    fail(where, std::string("not valid JSON: ") + e.what());
    return std::nullopt;
  }
}

// Reads <data>/style: the style sheets and the list of complete languages.
void read_styles(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return;
  const std::vector<fs::path> files = json_files(dir, ec);
  auto known = [](const std::string& l) {
    return std::find(kLanguages.begin(), kLanguages.end(), l) != kLanguages.end();
  };
  for (const auto& path : files) {
    const std::string where = "style/" + path.filename().string();
    const std::string stem = path.stem().string();
    const auto parsed = read_json(path, where);
    if (!parsed) continue;
    const json& doc = *parsed;
    if (stem == "complete") {
      if (!doc.is_array()) fail(where, "not a list of language codes");
      for (const auto& l : doc.is_array() ? doc : json::array()) {
        if (l.is_string() && known(l.get<std::string>())) g_complete.push_back(l.get<std::string>());
        else fail(where, "not a language code: " + l.dump());
      }
      continue;
    }
    if (!known(stem) || stem == "en") {
      fail(where, "not a style sheet of a translated language");
      continue;
    }
    if (!doc.is_object() || doc.value("language", json()) != stem) {
      fail(where, "\"language\" is not \"" + stem + "\"");
      continue;
    }
    Style st;
    if (doc.contains("quotes")) {
      const json& q = doc["quotes"];
      if (!q.is_array() || q.size() != 2 || !q[0].is_string() || !q[1].is_string() || q[0].get<std::string>().empty() ||
          q[1].get<std::string>().empty()) {
        fail(where, "\"quotes\" is not [open, close]");
        continue;
      }
      st.open = q[0].get<std::string>();
      st.close = q[1].get<std::string>();
    }
    if (doc.contains("script")) {
      const json& sc = doc["script"];
      if (!sc.is_string() || std::find(kScripts.begin(), kScripts.end(), sc.get<std::string>()) == kScripts.end()) {
        fail(where, "\"script\" is not one of cyrillic, latin, arabic, han, japanese, hangul");
        continue;
      }
      st.script = sc.get<std::string>();
    }
    const json same = doc.value("sameAsEnglish", json::array());
    if (!same.is_array() || !std::all_of(same.begin(), same.end(), [](const json& x) { return x.is_string(); })) {
      fail(where, "\"sameAsEnglish\" is not a list of texts");
      continue;
    }
    for (const auto& x : same) st.same_as_english.insert(x.get<std::string>());
    const json forms = doc.value("tokenForms", json::object());
    if (!forms.is_object()) fail(where, "\"tokenForms\" is not an object of tokens");
    for (auto it = forms.begin(); forms.is_object() && it != forms.end(); ++it)
      for (const auto& f : it.value().is_array() ? it.value() : json::array({it.value()}))
        if (f.is_string() && !f.get<std::string>().empty()) st.token_forms[it.key()].push_back(f.get<std::string>());
        else fail(where, "\"tokenForms\" of \"" + it.key() + "\": not a list of texts");
    const json isolates = doc.value("isolates", json::object());
    if (!isolates.is_object()) fail(where, "\"isolates\" is not an object of message keys");
    for (auto it = isolates.begin(); isolates.is_object() && it != isolates.end(); ++it) {
      std::vector<int>& wanted = st.isolates[it.key()];
      const auto letter = [](const json& ph) {
        const std::string t = ph.is_string() ? ph.get<std::string>() : "";
        return t.size() == 1 && t[0] >= 'a' && t[0] <= 'd' ? t[0] - 'a' : -1;
      };
      const json list = it.value().is_array() ? it.value() : json::array();
      if (list.empty() || !std::all_of(list.begin(), list.end(), [&](const json& ph) { return letter(ph) >= 0; }))
        fail(where, "\"isolates\" of \"" + it.key() + "\": not a list of placeholder letters");
      for (const auto& ph : list)
        if (letter(ph) >= 0) wanted.push_back(letter(ph));
    }
    for (const char* field : {"register", "glossary"})
      if (doc.contains(field) && !(field == std::string("register") ? doc[field].is_string() : doc[field].is_object()))
        fail(where, std::string("\"") + field + "\" has the wrong type");
    g_styles[stem] = st;
  }
}

Message read_message(const json& j, const std::string& file, std::size_t index) {
  Message m;
  m.file = file;
  std::string where = file + " message " + std::to_string(index + 1);
  if (!j.is_object()) {
    fail(where, "not an object");
    return m;
  }
  if (!j.contains("key") || !j["key"].is_string()) {
    fail(where, "no \"key\"");
    return m;
  }
  m.key = j["key"].get<std::string>();
  where = file + " \"" + m.key + "\"";
  if (!is_identifier(m.key)) fail(where, "the key is not a lowerCamelCase name");
  if (!j.contains("kind") || !j["kind"].is_string()) {
    fail(where, "no \"kind\"");
    return m;
  }
  m.kind = j["kind"].get<std::string>();
  if (m.kind != "constant" && m.kind != "args" && m.kind != "plural") {
    fail(where, "unknown kind: \"" + m.kind + "\"");
    return m;
  }
  if (!j.contains("args") || !j["args"].is_array()) {
    fail(where, "no \"args\" array");
    return m;
  }
  std::set<std::string> names;
  for (const auto& a : j["args"]) {
    if (!a.is_object() || !a.contains("name") || !a["name"].is_string() || !a.contains("type") ||
        !a["type"].is_string()) {
      fail(where, "an argument without \"name\" and \"type\"");
      continue;
    }
    Arg arg{a["name"].get<std::string>(), false};
    std::string type = a["type"].get<std::string>();
    if (type == "int") arg.is_int = true;
    else if (type != "text") fail(where, "unknown type: \"" + type + "\"");
    if (!is_identifier(arg.name)) fail(where, "argument name \"" + arg.name + "\" is not a lowerCamelCase name");
    if (!names.insert(arg.name).second) fail(where, "argument \"" + arg.name + "\" repeats");
    for (const auto& [k, v] : a.items())
      if (k != "name" && k != "type") fail(where, "unknown argument field \"" + k + "\"");
    m.args.push_back(arg);
  }
  if (m.kind == "constant" && !m.args.empty()) fail(where, "a constant takes no arguments");
  if (m.kind != "constant" && (m.args.empty() || m.args.size() > 4))
    fail(where, "takes " + std::to_string(m.args.size()) + " arguments, 1 to 4 expected");
  if (m.args.size() > 4) return m;
  if (m.kind == "plural") {
    if (!j.contains("count") || !j["count"].is_number_integer()) {
      fail(where, "a plural without \"count\"");
      return m;
    }
    m.count = j["count"].get<int>();
    if (m.count < 0 || m.count >= static_cast<int>(m.args.size()) || !m.args[m.count].is_int) {
      fail(where, "\"count\" is not the index of an int argument");
      return m;
    }
  } else if (j.contains("count")) {
    fail(where, "\"count\" belongs to plurals only");
  }
  for (const auto& [k, v] : j.items()) {
    if (k == "key" || k == "kind" || k == "args" || k == "count") continue;
    if (std::find(kLanguages.begin(), kLanguages.end(), k) == kLanguages.end()) {
      fail(where, "unknown language or field \"" + k + "\"");
      continue;
    }
    std::string lw = where + " [" + k + "]";
    if (m.kind != "plural") {
      if (!v.is_string()) {
        fail(lw, "the text is not a string");
        continue;
      }
      m.text[k] = v.get<std::string>();
      continue;
    }
    if (!v.is_object()) {
      fail(lw, "plural forms are not an object");
      continue;
    }
    auto& forms = m.forms[k];
    for (const auto& [cat, form] : v.items()) {
      if (std::find(kCategories.begin(), kCategories.end(), cat) == kCategories.end()) {
        fail(lw, "unknown plural category \"" + cat + "\"");
        continue;
      }
      if (!category_allowed(k, cat)) {
        fail(lw, "plural category \"" + cat + "\" is not in the language's rule");
        continue;
      }
      if (!form.is_string()) {
        fail(lw, "form \"" + cat + "\" is not a string");
        continue;
      }
      forms[cat] = form.get<std::string>();
    }
    if (!forms.count("other")) fail(lw, "plural without an \"other\" form");
  }
  bool has_en = m.kind == "plural" ? m.forms.count("en") > 0 : m.text.count("en") > 0;
  if (!has_en) {
    fail(where, "no English text");
    return m;
  }
  if (m.kind == "plural" && !m.forms["en"].count("other")) return m;
  // The English placeholders: of the text, or of a plural's other form.
  const std::string& reference = m.kind == "plural" ? m.forms["en"]["other"] : m.text["en"];
  std::vector<int> english;
  if (auto bad = placeholders(reference, m.args.size(), english)) {
    fail(where + " [en]", *bad);
    return m;
  }
  for (std::size_t i = 0; i < english.size(); ++i)
    if (english[i] == 0 && static_cast<int>(i) != m.count)
      std::cout << "texts_gen: " << where << ": argument \"" << m.args[i].name << "\" is shown by no language\n";
  for (const auto& [lang, t] : m.text) check_text(where + " [" + lang + "]", t, m, english);
  for (const auto& [lang, forms] : m.forms)
    for (const auto& [cat, form] : forms) check_text(where + " [" + lang + "]." + cat, form, m, english);
  for (const auto& [lang, t] : m.text) check_marks(where + " [" + lang + "]", t);
  for (const auto& [lang, forms] : m.forms)
    for (const auto& [cat, form] : forms) check_marks(where + " [" + lang + "]." + cat, form);
  for (const auto& [lang, t] : m.text) {
    if (!g_styles.count(lang)) continue;
    check_style(where + " [" + lang + "]", lang, t, m.text["en"]);
    const auto& isolates = g_styles.at(lang).isolates;
    if (auto it = isolates.find(m.key); it != isolates.end()) {
      for (int i : it->second)
        if (i >= static_cast<int>(english.size()) || english[i] == 0)
          fail("style/" + lang + ".json", "\"isolates\" of \"" + m.key + "\" names a placeholder the message has not");
      check_isolates(where + " [" + lang + "]", t, it->second);
    }
  }
  for (const auto& [lang, forms] : m.forms) {
    if (!g_styles.count(lang)) continue;
    const auto& en = m.forms["en"];
    for (const auto& [cat, form] : forms)
      check_style(where + " [" + lang + "]." + cat, lang, form, en.count(cat) ? en.at(cat) : en.at("other"));
  }
  return m;
}

// ---- Writing ----

// A C++ string literal of UTF-8 bytes; octal escapes have a fixed width, so
// no following character can extend them.
std::string literal(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '?') {
      out += "\\?";
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string ns_open() { return "namespace vexo::app::texts {\n"; }
std::string ns_close() { return "}  // namespace vexo::app::texts\n"; }

std::string capitalised(const std::string& code) {
  std::string s = code;
  s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

std::string signature(const Message& m) {
  std::string s = "QString " + cpp_name(m.key) + "(const AppLocalizations& l";
  for (const auto& a : m.args)
    s += a.is_int ? ", std::int64_t " + cpp_name(a.name) : ", const QString& " + cpp_name(a.name);
  return s + ")";
}

void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  // Unchanged outputs keep their time stamps: no rebuild of what depends on them.
  {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      std::stringstream old;
      old << in.rdbuf();
      if (old.str() == content) return;
    }
  }
  std::ofstream out(path, std::ios::binary);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

const char* kHeaderNote = "// Generated by tools/texts_gen from app/texts/data; do not edit.\n";

std::string group_header(const Group& g) {
  std::string s = kHeaderNote;
  s += "#pragma once\n// " + g.title + ".\n\n#include <cstdint>\n\n#include <QString>\n\n";
  s += "#include \"app/texts/app_localizations.hpp\"\n\n" + ns_open() + "\n";
  for (const auto& m : g.messages) s += signature(m) + ";\n";
  return s + "\n" + ns_close();
}

std::string group_source(const Group& g) {
  std::string s = kHeaderNote;
  s += "#include \"app/texts/" + g.name + "_texts.hpp\"\n\n#include \"app/texts/splice.hpp\"\n\n" + ns_open() + "\n";
  for (const auto& m : g.messages) {
    s += signature(m) + " {\n";
    std::string args;
    for (const auto& a : m.args) args += (args.empty() ? "" : ", ") + cpp_name(a.name);
    if (m.kind == "constant") {
      s += "  return detail::text(l, " + std::to_string(m.slot) + ");\n";
    } else if (m.kind == "args") {
      s += "  return detail::splice(detail::utf8(l, " + std::to_string(m.slot) + "), {" + args + "});\n";
    } else {
      s += "  return detail::splice(detail::plural_form(l, " + std::to_string(m.slot) + ", " +
           cpp_name(m.args[m.count].name) + "), {" + args + "});\n";
    }
    s += "}\n\n";
  }
  return s + ns_close();
}

// All messages' slots of one language: the offset of each text in one
// string of NUL-ended texts, or kAbsent.
std::string language_source(const std::string& lang, const std::vector<const Message*>& all, std::size_t slots) {
  std::vector<std::string> slot_text(slots);
  std::vector<bool> present(slots, false);
  for (const Message* m : all) {
    if (m->kind != "plural") {
      auto it = m->text.find(lang);
      if (it != m->text.end()) {
        slot_text[m->slot] = it->second;
        present[m->slot] = true;
      }
      continue;
    }
    auto it = m->forms.find(lang);
    if (it == m->forms.end()) continue;
    for (std::size_t c = 0; c < kCategories.size(); ++c) {
      auto f = it->second.find(kCategories[c]);
      if (f == it->second.end()) continue;
      slot_text[m->slot + c] = f->second;
      present[m->slot + c] = true;
    }
  }
  std::string data, offsets;
  std::uint32_t at = 0;
  for (std::size_t i = 0; i < slots; ++i) {
    if (!present[i]) {
      offsets += "    detail::kAbsent,\n";
      continue;
    }
    offsets += "    " + std::to_string(at) + ",\n";
    data += "    " + literal(slot_text[i]) + " \"\\000\"\n";
    at += static_cast<std::uint32_t>(slot_text[i].size() + 1);
  }
  std::string s = kHeaderNote;
  s += "#include \"app/texts/language_table.hpp\"\n\n" + ns_open() + "\n";
  s += "// " + lang + ": " + std::to_string(slots) + " slots.\n";
  s += "extern const detail::LanguageTable kTable_" + lang + ";\n";
  s += "static const char kData_" + lang + "[] =\n" + (data.empty() ? std::string("    \"\"\n") : data) + ";\n";
  s += "static const std::uint32_t kOffsets_" + lang + "[] = {\n" + offsets + "    detail::kAbsent};\n";
  s += "const detail::LanguageTable kTable_" + lang + "{kData_" + lang + ", kOffsets_" + lang + "};\n\n";
  return s + ns_close();
}

std::string languages_header(std::size_t slots) {
  std::string s = kHeaderNote;
  s += "#pragma once\n// The language classes, one per UI language, in catalogue order.\n\n";
  s += "#include <array>\n#include <cstddef>\n#include <string_view>\n\n";
  s += "#include \"app/texts/app_localizations.hpp\"\n\n" + ns_open() + "\n";
  s += "inline constexpr std::array<std::string_view, " + std::to_string(kLanguages.size()) + "> kUiLanguages = {";
  for (std::size_t i = 0; i < kLanguages.size(); ++i) s += (i ? ", \"" : "\"") + kLanguages[i] + "\"";
  s += "};\n";
  s += "// The slots of every language's table (a plural message has one per category).\n";
  s += "inline constexpr std::size_t kTextSlots = " + std::to_string(slots) + ";\n\n";
  for (std::size_t i = 0; i < kLanguages.size(); ++i) {
    std::string cls = "AppLocalizations" + capitalised(kLanguages[i]);
    s += "class " + cls + " : public AppLocalizations {\n public:\n  " + cls + "() : AppLocalizations(" +
         std::to_string(i) + ") {}\n};\n\n";
  }
  return s + ns_close();
}

std::string languages_source() {
  std::string s = kHeaderNote;
  s += "#include \"app/texts/languages.hpp\"\n\n#include <memory>\n\n#include \"app/texts/language_table.hpp\"\n"
       "#include \"app/texts/plural.hpp\"\n\n" +
       ns_open() + "\n";
  for (const auto& l : kLanguages) s += "extern const detail::LanguageTable kTable_" + l + ";\n";
  s += "\nnamespace detail {\n\nconst LanguageTable& language_table(std::size_t index) {\n"
       "  static const LanguageTable* const tables[] = {";
  for (std::size_t i = 0; i < kLanguages.size(); ++i) s += (i ? ", &kTable_" : "&kTable_") + kLanguages[i];
  s += "};\n  return *tables[index];\n}\n\n";
  s += "std::unique_ptr<AppLocalizations> make_language(std::size_t index) {\n  switch (index) {\n";
  for (std::size_t i = 0; i < kLanguages.size(); ++i)
    s += "    case " + std::to_string(i) + ": return std::make_unique<AppLocalizations" + capitalised(kLanguages[i]) +
         ">();\n";
  s += "  }\n  return nullptr;\n}\n\n}  // namespace detail\n\n";
  // The plural rules, written out from the rule table above.
  s +=
      "PluralCategory plural_category(std::string_view lang, std::int64_t count) {\n"
      "  // Categories of whole counts depend on the magnitude only.\n"
      "  const std::uint64_t n = count < 0 ? 0 - static_cast<std::uint64_t>(count) : static_cast<std::uint64_t>(count);\n";
  for (const auto& f : kRules) {
    s += "  if (";
    for (std::size_t i = 0; i < f.languages.size(); ++i)
      s += (i ? " || lang == \"" : "lang == \"") + f.languages[i] + "\"";
    s += ") {\n";
    for (const auto& [cat, cond] : f.conditions) {
      std::string c = cat;
      c[0] = static_cast<char>(c[0] - 'a' + 'A');
      s += "    if (" + cond + ") return PluralCategory::" + c + ";\n";
    }
    s += "    return PluralCategory::Other;\n  }\n";
  }
  s += "  (void)n;\n  return PluralCategory::Other;\n}\n\n";
  return s + ns_close();
}

std::string marker(const Arg& a, std::size_t i) { return a.is_int ? std::to_string(40 + i) : "<" + a.name + ">"; }

// Replaces the placeholders of an English text by the given values.
std::string fill(const std::string& text, const std::vector<std::string>& values) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '{' && i + 2 < text.size() && text[i + 2] == '}') {
      out += values[static_cast<std::size_t>(text[i + 1] - 'a')];
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string english_test(const std::vector<Group>& groups) {
  std::string s = kHeaderNote;
  s += "// Every accessor answers in English with the data's exact text, the\n"
       "// arguments filled with markers (text: <name>, int: 40 + position).\n\n"
       "#include <gtest/gtest.h>\n\n#include \"app/texts/languages.hpp\"\n";
  for (const auto& g : groups) s += "#include \"app/texts/" + g.name + "_texts.hpp\"\n";
  s += "\n" + ns_open() + "namespace {\n\n";
  for (const auto& g : groups) {
    s += "TEST(EnglishTable, " + g.name + ") {\n  const AppLocalizationsEn l;\n";
    for (const auto& m : g.messages) {
      std::vector<std::string> values;
      std::vector<std::string> call_args;
      for (std::size_t i = 0; i < m.args.size(); ++i) {
        values.push_back(marker(m.args[i], i));
        call_args.push_back(m.args[i].is_int ? values.back() : "QString::fromUtf8(" + literal(values.back()) + ")");
      }
      auto call = [&](const std::vector<std::string>& a) {
        std::string c = cpp_name(m.key) + "(l";
        for (const auto& x : a) c += ", " + x;
        return c + ")";
      };
      if (m.kind != "plural") {
        s += "  EXPECT_EQ(" + call(call_args) + ", QString::fromUtf8(" + literal(fill(m.text.at("en"), values)) +
             "));\n";
        continue;
      }
      // One count per English form: the exact ones, 1 for one, 5 for other.
      static const std::map<std::string, std::string> counts = {
          {"zero", "0"}, {"one", "1"}, {"two", "2"}, {"other", "5"}};
      for (const auto& [cat, form] : m.forms.at("en")) {
        auto a = call_args;
        auto v = values;
        a[m.count] = v[m.count] = counts.at(cat);
        s += "  EXPECT_EQ(" + call(a) + ", QString::fromUtf8(" + literal(fill(form, v)) + ")) << \"" + cat + "\";\n";
      }
    }
    s += "}\n\n";
  }
  return s + "}  // namespace\n" + ns_close();
}


// Per complete language and message: 'e' where a text is the English one
// (the style sheet allows it), 'n' where a text has no words of its own,
// '-' otherwise.
char native_flag(const Message& m, const std::string& lang) {
  bool none = false;
  if (m.kind != "plural") {
    const std::string& t = m.text.at(lang);
    if (t == m.text.at("en")) return 'e';
    none = !own_letters(t, m.text.at("en"));
  } else {
    const auto& en = m.forms.at("en");
    // A form that reads as an English one at some count ("{a} active" and
    // English's "1 active" at 1) is a form the language shares with English.
    const auto atOne = [](std::string t) { return std::regex_replace(t, std::regex(R"(\{[a-d]\})"), "1"); };
    for (const auto& [cat, form] : m.forms.at(lang)) {
      const std::string& e = en.count(cat) ? en.at(cat) : en.at("other");
      if (form == e) return 'e';
      for (const auto& [ecat, eform] : en)
        if (atOne(form) == atOne(eform)) return 'e';
      none = none || !own_letters(form, e);
    }
  }
  return none ? 'n' : '-';
}

std::string native_test(const std::vector<Group>& groups) {
  std::string s = kHeaderNote;
  if (g_complete.empty()) return s + "// No language is complete yet.\n";
  s +=
      "// Every accessor answers in each complete language: a text, in the\n"
      "// language's script, other than the English one, with each argument's\n"
      "// marker (text: <name>, int: 40 + position) exactly once; a plural's\n"
      "// count at most once, and exactly once for counts above 2 where the\n"
      "// English shows it.\n\n"
      "#include <gtest/gtest.h>\n\n#include <algorithm>\n#include <cstdint>\n#include <cstring>\n#include <initializer_list>\n#include <string>\n\n"
      "#include <QStringList>\n\n#include \"app/texts/languages.hpp\"\n";
  for (const auto& g : groups) s += "#include \"app/texts/" + g.name + "_texts.hpp\"\n";
  s += "\n" + ns_open() +
       "namespace {\n\n"
       "using L = const AppLocalizations&;\n"
       "struct Accessor {\n"
       "  const char* key;\n"
       "  QString (*call)(L, std::int64_t);\n"
       "  const char* shown;   // markers, space-separated, each to appear once\n"
       "  const char* unshown; // markers of arguments no language shows\n"
       "  int plural;  // 0: not one, 1: a plural, 2: one whose English shows the count\n"
       "};\n\n"
       "const Accessor kAccessors[] = {\n";
  for (const auto& g : groups)
    for (const auto& m : g.messages) {
      std::vector<int> english;
      placeholders(m.kind == "plural" ? m.forms.at("en").at("other") : m.text.at("en"), m.args.size(), english);
      std::string args, shown, unshown;
      for (std::size_t i = 0; i < m.args.size(); ++i) {
        const bool is_count = static_cast<int>(i) == m.count;
        const std::string v = marker(m.args[i], i);
        args += ", " + (is_count ? std::string("n") : m.args[i].is_int ? v : "QStringLiteral(" + literal(v) + ")");
        if (is_count) continue;
        std::string& list = english[i] > 0 ? shown : unshown;
        list += (list.empty() ? "" : " ") + v;
      }
      s += "    {\"" + m.key + "\", [](L l, std::int64_t" + (m.kind == "plural" ? " n" : "") + ") { return " +
           cpp_name(m.key) + "(l" + args + "); }, \"" + shown + "\", \"" + unshown + "\", " +
           (m.kind != "plural"     ? "0"
            : english[m.count] > 0 ? "2"
                                   : "1") +
           "},\n";
    }
  s +=
      "};\n\n"
      "// How often a marker appears; a number only where it stands alone.\n"
      "int occurrences(const QString& text, const QString& marker) {\n"
      "  int n = 0;\n"
      "  const bool number = marker.front().isDigit();\n"
      "  for (qsizetype at = text.indexOf(marker); at >= 0; at = text.indexOf(marker, at + 1)) {\n"
      "    const qsizetype end = at + marker.size();\n"
      "    // A unit may follow a count (\"11g\", \"3d\") and a word of a script that\n"
      "    // writes it tight may stand before it (\"残り3日\", Arabic \"و40\"); a Latin\n"
      "    // name may not end in it (\"SOCKS5\").\n"
      "    const bool glued = at > 0 && text[at - 1].isLetterOrNumber() && text[at - 1].unicode() < 0x80;\n"
      "    if (number && (glued || (end < text.size() && text[end].isDigit())))\n"
      "      continue;\n"
      "    ++n;\n"
      "  }\n"
      "  return n;\n"
      "}\n\n"
      "using Scripts = std::initializer_list<QChar::Script>;\n\n"
      "bool any_of_script(const QString& text, Scripts scripts) {\n"
      "  for (QChar c : text)\n"
      "    if (c.isLetter() && std::find(scripts.begin(), scripts.end(), c.script()) != scripts.end()) return true;\n"
      "  return false;\n"
      "}\n\n"
      "void check(L l, Scripts own, const char* flags) {\n"
      "  const bool cyrillic = std::find(own.begin(), own.end(), QChar::Script_Cyrillic) != own.end();\n"
      "  ASSERT_EQ(std::strlen(flags), std::size(kAccessors));\n"
      "  const AppLocalizationsEn en;\n"
      "  const auto counts = {0, 1, 2, 3, 5, 11, 21, 22, 25, 112};\n"
      "  const auto none = {0};\n"
      "  for (std::size_t i = 0; i < std::size(kAccessors); ++i) {\n"
      "    const Accessor& a = kAccessors[i];\n"
      "    const QStringList shown = QString::fromLatin1(a.shown).split(u' ', Qt::SkipEmptyParts);\n"
      "    const QStringList unshown = QString::fromLatin1(a.unshown).split(u' ', Qt::SkipEmptyParts);\n"
      "    for (int n : a.plural ? counts : none) {\n"
      "      const QString text = a.call(l, n);\n"
      "      const std::string where = std::string(a.key) + \"(\" + std::to_string(n) + \"): \" + text.toStdString();\n"
      "      EXPECT_FALSE(text.trimmed().isEmpty()) << where;\n"
      "      QString words = text;\n"
      "      for (const QString& m : shown) {\n"
      "        EXPECT_EQ(occurrences(text, m), 1) << where << \" shows \" << m.toStdString();\n"
      "        words.replace(m, QStringLiteral(\" \"));\n"
      "      }\n"
      "      for (const QString& m : unshown) EXPECT_EQ(occurrences(text, m), 0) << where << \" shows \" << m.toStdString();\n"
      "      const int shows_count = occurrences(text, QString::number(n));\n"
      "      if (a.plural == 1 || (a.plural == 2 && n <= 2)) { EXPECT_LE(shows_count, 1) << where; }\n"
      "      if (a.plural == 2 && n > 2) { EXPECT_EQ(shows_count, 1) << where; }\n"
      "      if (flags[i] == '-') { EXPECT_TRUE(any_of_script(words, own)) << where << \" has no letter of its script\"; }\n"
      "      if (!cyrillic) { EXPECT_FALSE(any_of_script(words, {QChar::Script_Cyrillic})) << where; }\n"
      "      if (flags[i] != 'e') { EXPECT_NE(text, a.call(en, n)) << where << \" is the English text\"; }\n"
      "    }\n"
      "  }\n"
      "}\n\n";
  for (const auto& lang : g_complete) {
    std::string flags;
    for (const auto& g : groups)
      for (const auto& m : g.messages) flags += native_flag(m, lang);
    static const std::map<std::string, std::string> kQtScripts = {
        {"cyrillic", "{QChar::Script_Cyrillic}"},
        {"latin", "{QChar::Script_Latin}"},
        {"arabic", "{QChar::Script_Arabic}"},
        {"han", "{QChar::Script_Han}"},
        {"japanese", "{QChar::Script_Hiragana, QChar::Script_Katakana, QChar::Script_Han}"},
        {"hangul", "{QChar::Script_Hangul}"}};
    s += "TEST(NativeTables, " + lang + ") {\n  check(AppLocalizations" + capitalised(lang) + "(), " +
         kQtScripts.at(g_styles.at(lang).script) + ",\n";
    for (std::size_t at = 0; at < flags.size(); at += 100) s += "        \"" + flags.substr(at, 100) + "\"\n";
    s += "  );\n}\n\n";
  }
  return s + "}  // namespace\n" + ns_close();
}

}  // namespace

int main(int argc, char** argv) {
  bool strict = true;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--partial") strict = false;
    else positional.push_back(a);
  }
  if (positional.size() != 2) {
    std::cerr << "usage: texts_gen [--partial] <data folder> <output folder>\n";
    return 2;
  }
  const fs::path data_dir = positional[0];
  const fs::path out_dir = positional[1];
  std::error_code ec;
  const std::vector<fs::path> files = json_files(data_dir, ec);
  if (ec) {
    std::cerr << "texts_gen: cannot read " << data_dir << ": " << ec.message() << "\n";
    return 1;
  }

  read_styles(data_dir / "style");
  std::vector<Group> groups;
  std::map<std::string, std::string> key_file;
  std::size_t slots = 0;
  for (const auto& path : files) {
    const std::string file = path.filename().string();
    auto parsed = read_json(path, file);
    if (!parsed) continue;
    json& doc = *parsed;
    Group g;
    g.name = path.stem().string();
    if (!doc.is_object() || !doc.contains("messages") || !doc["messages"].is_array()) {
      fail(file, "no \"messages\" array");
      continue;
    }
    if (!doc.contains("group") || doc["group"] != g.name) fail(file, "\"group\" differs from the file name");
    if (doc.contains("title") && doc["title"].is_string()) g.title = doc["title"].get<std::string>();
    if (g.title.empty()) g.title = "Texts of " + g.name;
    // The title ends up in a line comment: one line, however it is written.
    for (char& c : g.title)
      if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    for (std::size_t i = 0; i < doc["messages"].size(); ++i) {
      Message m = read_message(doc["messages"][i], file, i);
      if (m.key.empty()) continue;
      auto [it, fresh] = key_file.emplace(m.key, file);
      if (!fresh) {
        fail(file, "key \"" + m.key + "\" is defined twice (first in " + it->second + ")");
        continue;
      }
      m.slot = slots;
      slots += m.kind == "plural" ? kCategories.size() : 1;
      g.messages.push_back(std::move(m));
    }
    groups.push_back(std::move(g));
  }

  // Missing translations, per language.
  std::vector<const Message*> all;
  for (const auto& g : groups)
    for (const auto& m : g.messages) all.push_back(&m);
  std::cout << "texts_gen: " << all.size() << " messages in " << groups.size() << " groups\n";
  for (const auto& lang : kLanguages) {
    std::size_t missing = 0;
    for (const Message* m : all) missing += (m->kind == "plural" ? m->forms.count(lang) : m->text.count(lang)) ? 0 : 1;
    if (missing) std::cout << "texts_gen: " << lang << ": " << missing << " missing\n";
  }
  // Plural messages are to come in every language: name the ones that do not.
  for (const Message* m : all) {
    if (m->kind != "plural" || m->forms.size() == kLanguages.size()) continue;
    std::string lacking;
    for (const auto& lang : kLanguages)
      if (!m->forms.count(lang)) lacking += " " + lang;
    std::cout << "texts_gen: plural \"" << m->key << "\" lacks" << lacking << "\n";
  }
  // Strict: every language gives every message; the catalogue has no
  // stand-in for a missing text.
  for (const Message* m : all)
    for (const auto& lang : kLanguages) {
      const bool complete = std::find(g_complete.begin(), g_complete.end(), lang) != g_complete.end();
      if ((strict || complete) && !(m->kind == "plural" ? m->forms.count(lang) : m->text.count(lang)))
        fail(m->file + " \"" + m->key + "\"",
             "no text in \"" + lang + "\"" + (complete ? ", a complete language" : ""));
    }
  for (const auto& [lang, st] : g_styles)
    for (const auto& [key, wanted] : st.isolates)
      if (!key_file.count(key)) fail("style/" + lang + ".json", "\"isolates\" names no message \"" + key + "\"");
  for (const auto& need : kNeededLetters) {
    if (!g_styles.count(need.lang)) continue;
    const auto& seen = g_seen[need.lang];
    for (std::size_t i = 0; i < need.lower.size(); ++i)
      if (!seen.count(need.lower[i]) && !seen.count(need.upper[i]))
        fail("catalogue [" + need.lang + "]", "no text has the letter " + code_point(need.lower[i]));
  }
  for (const auto& lang : g_complete)
    if (!g_styles.count(lang) || g_styles.at(lang).script.empty())
      fail("style/" + lang + ".json", "a complete language's style sheet names no \"script\"");

  if (!g_errors.empty()) {
    for (const auto& e : g_errors) std::cerr << "texts_gen: " << e << "\n";
    return 1;
  }
  try {
    const fs::path dir = out_dir / "app" / "texts";
    for (const auto& g : groups) {
      write_file(dir / (g.name + "_texts.hpp"), group_header(g));
      write_file(dir / (g.name + "_texts.cpp"), group_source(g));
    }
    for (const auto& lang : kLanguages) write_file(dir / ("texts_" + lang + ".cpp"), language_source(lang, all, slots));
    write_file(dir / "languages.hpp", languages_header(slots));
    write_file(dir / "languages.cpp", languages_source());
    write_file(dir / "english_table_test.cpp", english_test(groups));
    write_file(dir / "native_tables_test.cpp", native_test(groups));
    // A group whose file was removed leaves no header behind to include.
    std::set<std::string> current;
    for (const auto& g : groups) current.insert(g.name + "_texts");
    for (const auto& e : fs::directory_iterator(dir)) {
      const std::string stem = e.path().stem().string();
      const std::string ext = e.path().extension().string();
      if ((ext == ".hpp" || ext == ".cpp") && stem.size() > 6 && stem.compare(stem.size() - 6, 6, "_texts") == 0 &&
          !current.count(stem))
        fs::remove(e.path());
    }
  } catch (const std::exception& e) {
    std::cerr << "texts_gen: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
