/*
 * Cuts unwanted characters, lines and pieces out of text, and compiles lists of patterns that are
 * matched against names. The filters that need code points walk the text through for_each_char,
 * mostly by way of keep_unless. The line filters build on each other: cut_lines feeds
 * trimmed_lines, which feeds join_pem_body and config_lines. Functions that return string_view
 * give views into the caller's text, so that text must outlive the result. compile_filter_patterns
 * fills a FilterPatterns, which is afterwards only queried.
 */
#include "core/records/text_filters.hpp"

#include <re2/re2.h>

#include <fmt/format.h>

#include "base/encoding/text.hpp"
#include "base/encoding/utf8.hpp"

namespace vexo::core::records {

namespace {

// One character of a text: its code point and its bytes. A byte that does
// not start a valid sequence is a character of its own with no code point.
struct Char {
  std::optional<char32_t> code_point;
  std::string_view bytes;
};

// Decodes from the front and hands each character to f, which returns false to end the walk early.
// The views in a Char point into text.
template <class F>
void for_each_char(std::string_view text, F&& f) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = encoding::decode_utf8(text, i);
    // A length of zero marks a byte that does not decode. Stepping over that one byte keeps the
    // loop moving: a stray 0xFF before "a" gives a bare byte, then "a".
    if (c.length == 0) {
      if (!f(Char{std::nullopt, text.substr(i, 1)})) return;
      ++i;
    } else {
      if (!f(Char{c.code_point, text.substr(i, c.length)})) return;
      i += c.length;
    }
  }
}

// The characters for which `drop` is false.
template <class P>
std::string keep_unless(std::string_view text, P&& drop) {
  std::string out;
  out.reserve(text.size());
  for_each_char(text, [&](const Char& c) {
    // A byte without a code point is kept without asking drop, which takes only real code points.
    if (!c.code_point || !drop(*c.code_point)) out.append(c.bytes);
    return true;
  });
  return out;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool is_invisible_mark(char32_t c) {
  return c == 0x061C || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || c == 0x2060 ||
         (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

}  // namespace

// Works on bytes, since in UTF-8 an ASCII digit never occurs inside a longer sequence.
std::string keep_leading_digits(std::string_view text) {
  std::size_t n = 0;
  while (n < text.size() && text[n] >= '0' && text[n] <= '9') ++n;
  return std::string(text.substr(0, n));
}

std::string keep_visible_prefix(std::string_view text, std::size_t limit) {
  std::string out;
  std::size_t kept = 0;
  for_each_char(text, [&](const Char& c) {
    // Tested before anything is appended, so a limit of 0 gives an empty text.
    if (kept == limit) return false;
    if (c.code_point && is_control(*c.code_point)) return true;
    out.append(c.bytes);
    ++kept;
    return true;
  });
  return out;
}

std::string strip_white_space(std::string_view text) { return keep_unless(text, encoding::is_white_space); }

std::string drop_control_characters(std::string_view text) { return keep_unless(text, is_control); }

std::string strip_invisible_marks(std::string_view text) { return keep_unless(text, is_invisible_mark); }

std::string strip_hex_separators(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '-' && c != ':') out.push_back(c);
  }
  return out;
}

std::vector<std::string_view> cut_lines(std::string_view text) {
  std::vector<std::string_view> out;
  // Testing for remaining text first is what gives "a\n" one line and not a second, empty one.
  while (!text.empty()) {
    auto end = text.find('\n');
    // Without a line feed end is npos, and substr takes the whole rest.
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

std::vector<std::string_view> trimmed_lines(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::string_view line : cut_lines(text)) {
    line = encoding::trim_white_space(line);
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

std::string join_pem_body(std::string_view text) {
  std::string out;
  for (std::string_view line : trimmed_lines(text)) {
    if (!line.starts_with("-----")) out.append(line);
  }
  return out;
}

std::vector<std::string> config_lines(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view line : trimmed_lines(text)) {
    if (!line.starts_with('#')) out.emplace_back(line);
  }
  return out;
}

std::vector<std::string_view> split_trimmed(std::string_view text, char32_t separator) {
  // The separator is searched for as its UTF-8 bytes. U+3001 takes three, so a match is skipped by
  // sep.size() and not by 1.
  std::string sep;
  encoding::append_utf8(sep, separator);
  std::vector<std::string_view> out;
  while (true) {
    auto end = text.find(sep);
    std::string_view piece = encoding::trim_white_space(text.substr(0, end));
    if (!piece.empty()) out.push_back(piece);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + sep.size());
  }
  return out;
}

std::vector<std::string> split_trimmed_owned(std::string_view text, char32_t separator) {
  auto views = split_trimmed(text, separator);
  return std::vector<std::string>(views.begin(), views.end());
}

std::optional<std::vector<std::uint8_t>> parse_byte_list(std::string_view text) {
  std::vector<std::uint8_t> out;
  // The loop runs at least once, so an empty text, like a trailing comma, yields an empty piece,
  // which fails the parse.
  while (true) {
    auto end = text.find(',');
    // The bound of 255 makes the cast below lossless.
    auto n = engine::schema::parse_decimal_unsigned(encoding::trim_white_space(text.substr(0, end)), 255);
    if (!n) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(*n));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> byte_values_of_sequence(std::span<const engine::schema::YamlValue> items) {
  std::vector<std::uint8_t> out;
  out.reserve(items.size());
  // One refused item discards the bytes gathered so far; an empty sequence gives an empty list,
  // not none.
  for (const auto& item : items) {
    auto b = engine::schema::read_u8(item);
    if (!b) return std::nullopt;
    out.push_back(*b);
  }
  return out;
}

std::vector<std::string> trim_entries(std::vector<std::string> entries) {
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (auto& entry : entries) {
    std::string_view trimmed = encoding::trim_white_space(entry);
    if (trimmed.empty()) continue;
    // Equal sizes mean nothing was trimmed, so the string is moved instead of copied. trimmed
    // points into entry and must not be used after the move.
    if (trimmed.size() == entry.size()) {
      out.push_back(std::move(entry));
    } else {
      out.emplace_back(trimmed);
    }
  }
  return out;
}

// ---- FilterPatterns ----

struct FilterPatterns::Compiled {
  // RE2 objects cannot be copied, so the vector holds pointers to them.
  std::vector<std::unique_ptr<const re2::RE2>> patterns;
};

// The special members are defined here, where Compiled is complete, because unique_ptr needs the
// full type to delete it.
FilterPatterns::FilterPatterns() : compiled_(std::make_unique<Compiled>()) {}
FilterPatterns::FilterPatterns(FilterPatterns&&) noexcept = default;
FilterPatterns& FilterPatterns::operator=(FilterPatterns&&) noexcept = default;
FilterPatterns::~FilterPatterns() = default;

// A moved-from object has a null compiled_ and counts as empty. The index check in matches relies
// on this to stay off the null pointer.
std::size_t FilterPatterns::size() const { return compiled_ ? compiled_->patterns.size() : 0; }

bool FilterPatterns::matches(std::size_t index, std::string_view text) const {
  if (index >= size()) return false;
  return re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *compiled_->patterns[index]);
}

bool FilterPatterns::any_matches(std::string_view text) const {
  for (std::size_t i = 0; i < size(); ++i) {
    if (matches(i, text)) return true;
  }
  return false;
}

std::expected<FilterPatterns, std::string> compile_filter_patterns(std::string_view text) {
  re2::RE2::Options options;
  // Failures travel in the returned error, so RE2's own logging is turned off.
  options.set_log_errors(false);
  FilterPatterns out;
  std::size_t index = 0;
  while (true) {
    auto end = text.find('`');
    std::string_view piece = text.substr(0, end);
    // Empty pieces are compiled too: an empty text gives one empty pattern, which matches every
    // name.
    auto re = std::make_unique<const re2::RE2>(re2::StringPiece(piece.data(), piece.size()), options);
    if (!re->ok()) return std::unexpected(fmt::format("filter pattern {}: {}", index + 1, re->error()));
    out.compiled_->patterns.push_back(std::move(re));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
    ++index;
  }
  return out;
}

}  // namespace vexo::core::records
