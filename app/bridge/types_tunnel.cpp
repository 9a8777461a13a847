/*
 * Checks whether text reads as a date or date-time and drops a decoded connection start that does
 * not. The check walks one cursor left to right: two small readers move it past a match and leave
 * it alone otherwise, and the text passes only if the cursor ends at its end. The record codec
 * calls the hook after filling the fields, so callers see a readable start or none.
 */
#include "app/bridge/types_tunnel.hpp"

#include <cctype>

namespace vexo::app::bridge {
namespace {

// Reads `n` digits at `pos` into `out`; false when they are not all digits.
bool digits(std::string_view s, std::size_t& pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = s[pos + i];
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    out = out * 10 + (c - '0');
  }
  // Moves only once the whole group has matched; on failure `out` may hold a partial number.
  pos += n;
  return true;
}

bool take(std::string_view s, std::size_t& pos, char c) {
  if (pos < s.size() && s[pos] == c) {
    ++pos;
    return true;
  }
  return false;
}

}  // namespace

bool is_date_time_text(std::string_view s) {
  std::size_t pos = 0;
  int year = 0, month = 0, day = 0;
  if (!digits(s, pos, 4, year) || !take(s, pos, '-') || !digits(s, pos, 2, month) || !take(s, pos, '-') ||
      !digits(s, pos, 2, day)) {
    return false;
  }
  if (month < 1 || month > 12 || day < 1 || day > 31) return false;
  if (pos == s.size()) return true;
  if (s[pos] != 'T' && s[pos] != 't' && s[pos] != ' ') return false;
  ++pos;
  int hour = 0, minute = 0, second = 0;
  if (!digits(s, pos, 2, hour) || !take(s, pos, ':') || !digits(s, pos, 2, minute)) return false;
  if (take(s, pos, ':')) {
    if (!digits(s, pos, 2, second)) return false;
    if (take(s, pos, '.') || take(s, pos, ',')) {
      const std::size_t start = pos;
      while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) ++pos;
      // A separator needs a digit after it: "10:20:30." fails.
      if (pos == start) return false;
    }
  }
  if (hour > 23 || minute > 59 || second > 59) return false;
  if (pos == s.size()) return true;
  if ((s[pos] == 'Z' || s[pos] == 'z') && pos + 1 == s.size()) return true;
  if (s[pos] != '+' && s[pos] != '-') return false;
  ++pos;
  int zone_hour = 0, zone_minute = 0;
  if (!digits(s, pos, 2, zone_hour)) return false;
  if (pos < s.size()) {
    // The result is ignored because the colon is optional: "+02", "+0200" and "+02:00" pass,
    // "+02:" does not.
    take(s, pos, ':');
    if (!digits(s, pos, 2, zone_minute)) return false;
  }
  return pos == s.size() && zone_hour <= 23 && zone_minute <= 59;
}

void after_decode(ConnectionInfo& v) {
  if (v.start && !is_date_time_text(*v.start)) v.start.reset();
}

}  // namespace vexo::app::bridge
