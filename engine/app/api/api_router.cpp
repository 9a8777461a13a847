/*
 * Turns a request target into a route with decoded parameters, and decides whether a request
 * carries the secret. split_target comes first: its path goes to Router::match, and its query,
 * still encoded, to query_values and check_bearer_secret. A path is split before it is decoded, so
 * an encoded slash stays part of its segment. Apart from match_pattern's scratch vectors, nothing
 * here is kept between calls.
 */
#include "engine/app/api/api_router.hpp"

#include "engine/app/api/request_readers.hpp"

#include "base/encoding/hex.hpp"
#include "engine/app/api/records/controller_answers.hpp"

namespace vexo::engine::api {
namespace {

namespace records = core::records;

bool visible_header_text(std::string_view value) {
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 0x20 && u < 0x7f))) return false;
  }
  return true;
}

// The segments after the leading '/': "/a/" is {"a", ""}, "/" is {""}.
// Splits without allocating past the first few.
bool split_path(std::string_view path, std::vector<std::string_view>& out) {
  if (path.empty() || path[0] != '/') return false;
  out.clear();
  path.remove_prefix(1);
  for (;;) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return true;
    path.remove_prefix(slash + 1);
  }
}

// Pattern and path compared segment by segment; "{name}" takes any one
// non-empty segment.
bool match_pattern(std::string_view pattern, std::string_view path, RouteParams& params) {
  // Reused by later calls on the same thread to spare allocations for each route tried. The views
  // in them point into the arguments of the last call, so they are read only after split_path has
  // refilled both.
  thread_local std::vector<std::string_view> want;
  thread_local std::vector<std::string_view> got;
  if (!split_path(pattern, want) || !split_path(path, got) || want.size() != got.size()) return false;
  for (std::size_t i = 0; i < want.size(); ++i) {
    std::string_view w = want[i];
    if (w.size() > 2 && w.front() == '{' && w.back() == '}') {
      if (got[i].empty()) return false;
      // Decoded one segment at a time: "a%2Fb" counts as one segment and gives the value "a/b".
      params.values.emplace_back(std::string(w.substr(1, w.size() - 2)), percent_decode(got[i]));
    } else if (w != got[i]) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string percent_decode(std::string_view text, bool form) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Three characters must remain, so the '%' of a trailing "%4" is copied as it stands. For
    // "%41" the digits give 4 * 16 + 1 = 65, 'A', and i moves past them.
    if (c == '%' && text.size() - i >= 3) {
      int hi = encoding::hex_digit_value(text[i + 1]);
      int lo = encoding::hex_digit_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(form && c == '+' ? ' ' : c);
  }
  return out;
}

SplitTarget split_target(std::string_view target) {
  auto mark = target.find('?');
  if (mark == std::string_view::npos) return {target, {}};
  return {target.substr(0, mark), target.substr(mark + 1)};
}

std::vector<std::string> query_values(std::string_view query, std::string_view name) {
  std::vector<std::string> values;
  for (auto& [key, value] : query_pairs(query)) {
    if (key == name) values.push_back(std::move(value));
  }
  return values;
}

Router::Router(std::vector<Route> routes) : routes_(std::move(routes)) {}

// The match points into routes_, so it must not outlive the Router. With GET and PUT on one
// pattern as two entries, a PUT passes the GET entry, kept as by_path, and returns the second; a
// DELETE gets the first with method_allowed false.
std::optional<RouteMatch> Router::match(http::verb method, std::string_view path) const {
  std::optional<RouteMatch> by_path;
  for (const auto& route : routes_) {
    // Fresh for each route, since a pattern that fails at a late segment may already have added
    // parameters.
    RouteParams params;
    if (!match_pattern(route.pattern, path, params)) continue;
    bool allowed = false;
    for (auto m : route.methods) allowed |= m == method;
    if (allowed) return RouteMatch{&route, std::move(params), true};
    if (!by_path) by_path = RouteMatch{&route, std::move(params), false};
  }
  return by_path;
}

bool check_bearer_secret(const HttpRequest& request, std::string_view query, std::string_view secret) {
  if (secret.empty()) return false;
  auto upgrade = request.find(http::field::upgrade);
  if (upgrade != request.end() && upgrade->value() == "websocket") {
    // A token given twice does not read: the header must carry the secret.
    auto token = records::read_token_query(query_pairs(query));
    if (token && *token && records::secret_matches(**token, secret)) return true;
  }
  auto authorization = request.find(http::field::authorization);
  if (authorization == request.end()) return false;
  std::string_view value = authorization->value();
  constexpr std::string_view kScheme = "Bearer ";
  if (!visible_header_text(value) || !value.starts_with(kScheme)) return false;
  return records::secret_matches(value.substr(kScheme.size()), secret);
}

void fix_json_content_type(HttpRequest& request) {
  auto type = request.find(http::field::content_type);
  if (type == request.end() || type->value() == "application/json") return;
  request.set(http::field::content_type, "application/json");
}

std::string redacted_target(std::string_view target) {
  auto [path, query] = split_target(target);
  // A target ending in a bare '?' has an empty query too, but goes through the loop and keeps its
  // '?'.
  if (query.empty() && target.find('?') == std::string_view::npos) return std::string(target);
  std::string out(path);
  out += '?';
  bool first = true;
  while (true) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    if (!first) out += '&';
    first = false;
    auto eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    // The key is compared decoded but written as it came, so "%74oken=def" turns into
    // "%74oken=***".
    if (percent_decode(key, true) == "token") {
      out += key;
      out += "=***";
    } else {
      out += pair;
    }
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  return out;
}

}  // namespace vexo::engine::api
