/*
 * Reads a type's text by recursive descent into a tree of shared nodes and prints that tree back
 * in one fixed spelling. parse_type trims its input, peels off one outer form and calls itself on
 * what remains, using split to find a pair's two halves; text that fits no form throws Failure.
 * canonical walks the finished tree, so spacing differences in the source vanish: "list of
 * (u32,text)" comes back as "list of (u32, text)".
 */
#pragma once
// The type notation both definition files share ("list of T", "optional T",
// "(T, T)", "stream of T", primitives and names), read into a small tree,
// and its normal form, which the content hash covers.

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vexo::bridge_gen {

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// ---- Types ----

struct Type {
  enum class Kind { Prim, List, Optional, Stream, Pair, Handle, Named };
  Kind kind = Kind::Prim;
  std::string name;                        // Prim and Named
  std::vector<std::shared_ptr<Type>> sub;  // List/Optional/Stream: 1; Pair: 2
};
using TypePtr = std::shared_ptr<Type>;

inline const std::map<std::string, std::string, std::less<>>& primitives() {
  static const std::map<std::string, std::string, std::less<>> m{
      {"bool", "bool"},         {"u16", "std::uint16_t"}, {"u32", "std::uint32_t"},
      {"u64", "std::uint64_t"}, {"i32", "std::int32_t"},  {"i64", "std::int64_t"},
      {"f64", "double"},        {"text", "std::string"},  {"bytes", "Bytes"},
  };
  return m;
}

inline std::string trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r");
  if (b == std::string_view::npos) return {};
  // Cannot be npos here, since b has already found a character to keep.
  const auto e = s.find_last_not_of(" \t\r");
  return std::string(s.substr(b, e - b + 1));
}

// Cuts only at separators outside parentheses, so "u32, (text, bool)" gives "u32" and "(text,
// bool)". Empty pieces are kept: empty input yields one empty string.
inline std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  int depth = 0;
  std::string cur;
  for (char c : s) {
    if (c == '(') ++depth;
    if (c == ')') --depth;
    if (c == sep && depth == 0) {
      out.push_back(trim(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  out.push_back(trim(cur));
  return out;
}

inline bool is_identifier(std::string_view s) {
  // The cast matters: a negative char passed to isalpha is undefined behaviour.
  if (s.empty() || !(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

inline TypePtr parse_type(std::string_view text) {
  const std::string s = trim(text);
  auto t = std::make_shared<Type>();
  auto prefixed = [&](std::string_view p) { return s.size() > p.size() && s.starts_with(p); };
  if (prefixed("list of ")) {
    t->kind = Type::Kind::List;
    t->sub.push_back(parse_type(s.substr(8)));
  } else if (prefixed("optional ")) {
    t->kind = Type::Kind::Optional;
    t->sub.push_back(parse_type(s.substr(9)));
  } else if (prefixed("stream of ")) {
    t->kind = Type::Kind::Stream;
    t->sub.push_back(parse_type(s.substr(10)));
  } else if (s.size() >= 2 && s.front() == '(' && s.back() == ')') {
    auto parts = split(std::string_view(s).substr(1, s.size() - 2), ',');
    // "(u32,)" passes this count with an empty second part, which the recursive call then refuses
    // as an unknown type.
    if (parts.size() != 2) throw Failure("a pair needs exactly two types: " + s);
    t->kind = Type::Kind::Pair;
    for (auto& p : parts) t->sub.push_back(parse_type(p));
  } else if (primitives().contains(s)) {
    t->kind = Type::Kind::Prim;
    t->name = s;
  } else if (s == "ZaviraHandle") {
    // Tested before the identifier branch, which would otherwise accept this word as a Named type.
    t->kind = Type::Kind::Handle;
  } else if (is_identifier(s) && std::isupper(static_cast<unsigned char>(s[0]))) {
    t->kind = Type::Kind::Named;
    t->name = s;
  } else {
    throw Failure("unknown type: \"" + s + "\"");
  }
  // Runs at each level of the recursion, so a stream survives only as the outermost type;
  // "optional stream of u32" throws.
  for (auto& sub : t->sub)
    if (sub->kind == Type::Kind::Stream) throw Failure("a stream can only be an argument itself: " + s);
  return t;
}

// Indexes sub without checking, relying on the child counts parse_type sets up.
inline std::string canonical(const Type& t) {
  switch (t.kind) {
    case Type::Kind::Prim:
    case Type::Kind::Named:
      return t.name;
    case Type::Kind::Handle:
      return "ZaviraHandle";
    case Type::Kind::List:
      return "list of " + canonical(*t.sub[0]);
    case Type::Kind::Optional:
      return "optional " + canonical(*t.sub[0]);
    case Type::Kind::Stream:
      return "stream of " + canonical(*t.sub[0]);
    case Type::Kind::Pair:
      return "(" + canonical(*t.sub[0]) + ", " + canonical(*t.sub[1]) + ")";
  }
  return {};
}

}  // namespace vexo::bridge_gen
