#include "platform/desktop_entry.hpp"

#include "base/encoding/utf8.hpp"

namespace vexo::platform::desktop_entry {
namespace {

// Outside quotes these end or change an argument for the launcher.
bool exec_reserved(char c) {
  switch (c) {
    case ' ':
    case '\t':
    case '\n':
    case '"':
    case '\'':
    case '\\':
    case '>':
    case '<':
    case '~':
    case '|':
    case '&':
    case ';':
    case '$':
    case '*':
    case '?':
    case '#':
    case '(':
    case ')':
    case '`':
      return true;
    default:
      return false;
  }
}

bool exec_field_code(std::string_view word) {
  return word.size() == 2 && word[0] == '%' && std::string_view("fFuUick").find(word[1]) != std::string_view::npos;
}

bool exec_plain_word(std::string_view word) {
  if (word.empty()) return false;
  for (char c : word) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("-_=./:,+@").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

struct KeyLine {
  std::string_view key;
  std::string_view value;
};

// "key=value" with optional blanks around '='; none for a comment, a blank
// line or a group header.
std::optional<KeyLine> key_line(std::string_view line) {
  if (line.empty() || line.front() == '#' || line.front() == '[') return std::nullopt;
  const auto eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string_view key = line.substr(0, eq);
  while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
  std::string_view value = line.substr(eq + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  return KeyLine{key, value};
}

// A line without its ending ("\n", or "\r\n" as some editors leave it).
std::string_view line_body(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::optional<std::string_view> group_header(std::string_view body) {
  std::string_view trimmed = body;
  while (!trimmed.empty() && (trimmed.back() == ' ' || trimmed.back() == '\t')) trimmed.remove_suffix(1);
  if (trimmed.size() < 2 || trimmed.front() != '[' || trimmed.back() != ']') return std::nullopt;
  return trimmed.substr(1, trimmed.size() - 2);
}

// The text's lines, each with its ending.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const std::size_t n = nl == std::string_view::npos ? text.size() : nl + 1;
    out.push_back(text.substr(0, n));
    text.remove_prefix(n);
  }
  return out;
}

}  // namespace

std::string escape_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case ' ':
        out += i == 0 ? "\\s" : " ";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::optional<std::string> unescape_value(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\\') {
      out += raw[i];
      continue;
    }
    if (++i == raw.size()) return std::nullopt;
    switch (raw[i]) {
      case 's':
        out += ' ';
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case '\\':
        out += '\\';
        break;
      // Kept for the Exec rules or a list, which read them next.
      case ';':
        out += "\\;";
        break;
      default:
        return std::nullopt;
    }
  }
  return out;
}

std::string quote_exec_argument(std::string_view argument) {
  std::string out = "\"";
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
    if (c == '%') out += '%';
  }
  out += '"';
  return out;
}

std::string exec_value(std::string_view program, const std::vector<std::string>& arguments) {
  std::string out = quote_exec_argument(program);
  for (const auto& a : arguments) {
    out += ' ';
    out += exec_field_code(a) || exec_plain_word(a) ? a : quote_exec_argument(a);
  }
  return out;
}

std::optional<std::vector<std::string>> split_exec(std::string_view value) {
  std::vector<std::string> out;
  std::string current;
  bool in_word = false;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      if (in_word) out.push_back(std::move(current));
      current.clear();
      in_word = false;
      continue;
    }
    in_word = true;
    if (c == '"') {
      for (++i;; ++i) {
        if (i >= value.size()) return std::nullopt;  // unterminated
        const char q = value[i];
        if (q == '"') break;
        if (q == '\\') {
          if (++i >= value.size()) return std::nullopt;
          const char e = value[i];
          if (e != '"' && e != '`' && e != '$' && e != '\\') return std::nullopt;
          current += e;
        } else if (q == '%' && i + 1 < value.size() && value[i + 1] == '%') {
          current += '%';
          ++i;
        } else {
          current += q;
        }
      }
      continue;
    }
    if (exec_reserved(c)) return std::nullopt;
    if (c == '%' && i + 1 < value.size() && value[i + 1] == '%') {
      current += '%';
      ++i;
      continue;
    }
    current += c;
  }
  if (in_word) out.push_back(std::move(current));
  return out;
}

bool representable(std::string_view text) {
  for (unsigned char c : text) {
    if ((c < 0x20 && c != '\n' && c != '\t' && c != '\r') || c == 0x7f) return false;
  }
  return vexo::encoding::is_valid_utf8(text);
}

std::optional<std::string> find_value(std::string_view text, std::string_view group, std::string_view key) {
  bool in_group = false;
  for (std::string_view line : lines_of(text)) {
    const std::string_view body = line_body(line);
    if (auto header = group_header(body)) {
      in_group = *header == group;
      continue;
    }
    if (!in_group) continue;
    if (auto kv = key_line(body); kv && kv->key == key) return std::string(kv->value);
  }
  return std::nullopt;
}

std::string with_value(std::string_view text, std::string_view group, std::string_view key,
                       const std::optional<std::string>& raw_value) {
  const std::vector<std::string_view> lines = lines_of(text);
  std::vector<std::string> out;
  out.reserve(lines.size() + 3);
  const std::string new_line = raw_value ? std::string(key) + "=" + *raw_value : std::string();
  bool in_group = false;
  bool written = !raw_value.has_value();    // a removal writes nothing
  std::optional<std::size_t> insert_after;  // the first group's last entry in `out`
  bool first_group_seen = false;
  for (std::string_view line : lines) {
    const std::string_view body = line_body(line);
    if (auto header = group_header(body)) {
      in_group = *header == group;
      if (in_group && !first_group_seen) {
        first_group_seen = true;
        out.emplace_back(line);
        insert_after = out.size() - 1;
        continue;
      }
      out.emplace_back(line);
      continue;
    }
    if (in_group) {
      if (auto kv = key_line(body); kv && kv->key == key) {
        if (!written) {
          std::string replaced = new_line;
          replaced += line.substr(body.size());  // its own line ending
          out.push_back(std::move(replaced));
          written = true;
          if (insert_after) insert_after = out.size() - 1;
        }
        continue;  // a repeat of the key goes
      }
      const bool entry = !body.empty() && body.front() != '#';
      out.emplace_back(line);
      if (entry && insert_after && !written) insert_after = out.size() - 1;
      continue;
    }
    out.emplace_back(line);
  }
  if (!written) {
    if (insert_after) {
      std::string& before = out[*insert_after];
      if (before.empty() || before.back() != '\n') before += '\n';
      out.insert(out.begin() + static_cast<std::ptrdiff_t>(*insert_after) + 1, new_line + "\n");
    } else {
      if (!out.empty() && !out.back().empty() && out.back().back() != '\n') out.back() += '\n';
      if (!out.empty()) out.emplace_back("\n");
      out.push_back("[" + std::string(group) + "]\n");
      out.push_back(new_line + "\n");
    }
  }
  std::string joined;
  for (const auto& l : out) joined += l;
  return joined;
}

std::vector<std::string> split_list(std::string_view raw) {
  std::vector<std::string> out;
  std::string current;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\\' && i + 1 < raw.size() && raw[i + 1] == ';') {
      current += ';';
      ++i;
    } else if (raw[i] == ';') {
      if (!current.empty()) out.push_back(std::move(current));
      current.clear();
    } else {
      current += raw[i];
    }
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

std::string join_list(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    for (char c : item) {
      if (c == ';') out += '\\';
      out += c;
    }
    out += ';';
  }
  return out;
}

}  // namespace vexo::platform::desktop_entry
