#pragma once
// Filters over configuration text from outside (subscription bodies and
// headers, share links, engine YAML and JSON documents, WireGuard texts,
// gateway answers, the user's server lists) that drop what must not count
// before the text is read further. All are pure.
//
// "Character" is a Unicode scalar value of the UTF-8 text. A control
// character is U+0000..U+001F or U+007F..U+009F; white space is Unicode's
// White_Space set. A byte that is not valid UTF-8 counts as one character
// that is neither, and is kept as it is.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/schema/yaml_value.hpp"

namespace vexo::core::records {

// ---- Character filters ----

// The ASCII digits at the start of the text, up to the first other character.
std::string keep_leading_digits(std::string_view text);
// The first `limit` characters that are not control characters; control
// characters are skipped wherever they stand and do not count.
std::string keep_visible_prefix(std::string_view text, std::size_t limit);
// Every character but white space (inside the text too).
std::string strip_white_space(std::string_view text);
std::string drop_control_characters(std::string_view text);
// Every character but the invisible direction and joining marks (U+061C,
// U+200B..U+200F, U+202A..U+202E, U+2060, U+2066..U+2069) and U+FEFF.
std::string strip_invisible_marks(std::string_view text);
// Every character but "-" and ":".
std::string strip_hex_separators(std::string_view text);

// ---- Lines and lists ----

// The lines of a text: each line feed ends one, a carriage return right
// before it goes with it, a last line without a line feed counts, and an
// empty text has none. Views into `text`.
std::vector<std::string_view> cut_lines(std::string_view text);
// Those lines, each trimmed of white space, without the empty ones.
std::vector<std::string_view> trimmed_lines(std::string_view text);

// The trimmed lines, without the empty ones and those beginning with
// "-----" (the markers of a PEM block), run together.
std::string join_pem_body(std::string_view text);
// The trimmed lines, without the empty ones and those beginning with "#".
std::vector<std::string> config_lines(std::string_view text);

// The pieces between separators, each trimmed, without the empty ones.
std::vector<std::string_view> split_trimmed(std::string_view text, char32_t separator);
std::vector<std::string> split_trimmed_owned(std::string_view text, char32_t separator);

// The bytes of a ","-separated list of decimal numbers 0..255 (each piece
// trimmed, one leading "+" allowed); none when any piece is not one, an
// empty piece included.
std::optional<std::vector<std::uint8_t>> parse_byte_list(std::string_view text);
// The bytes of a YAML sequence of non-negative integers below 256; none when
// any value is another.
std::optional<std::vector<std::uint8_t>> byte_values_of_sequence(std::span<const engine::schema::YamlValue> items);

// Each text trimmed, the empty ones removed, order kept.
std::vector<std::string> trim_entries(std::vector<std::string> entries);

// ---- Name filters of proxy groups ----

// Regular expressions of a "filter" or "exclude-filter" value (RE2 syntax,
// matched in linear time, case-sensitive, anywhere in the name).
class FilterPatterns {
 public:
  FilterPatterns();
  FilterPatterns(FilterPatterns&&) noexcept;
  FilterPatterns& operator=(FilterPatterns&&) noexcept;
  ~FilterPatterns();

  std::size_t size() const;
  bool empty() const { return size() == 0; }
  // Whether pattern `index` matches somewhere in `text`.
  bool matches(std::size_t index, std::string_view text) const;
  // Whether any pattern matches somewhere in `text`.
  bool any_matches(std::string_view text) const;

 private:
  friend std::expected<FilterPatterns, std::string> compile_filter_patterns(std::string_view text);
  struct Compiled;
  std::unique_ptr<Compiled> compiled_;
};

// The text split at "`" with every piece compiled as it stands (untrimmed);
// fails naming the first piece that does not compile (by its position) and
// the compiler's reason.
std::expected<FilterPatterns, std::string> compile_filter_patterns(std::string_view text);

}  // namespace vexo::core::records
