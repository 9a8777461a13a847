/*
 * Turns a failed subscription fetch into one log line with the private parts of its message
 * replaced by placeholders. The URL is taken apart twice, by hand and by the link parser, and the
 * pieces of both are searched for in the message. Replacement goes from the largest unit to the
 * smallest: the whole URL, paths and queries, user, host, device id, and last whatever still reads
 * as an IP address. That order matters, since replacing a part first would stop the larger text
 * around it from matching. The text can be had as a string or sent straight to the log.
 */
#include "core/subscription/failure_log.hpp"

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "base/encoding/text.hpp"
#include "base/log/log.hpp"
#include "core/zavira_url_parser/common/link_url.hpp"

namespace vexo::core::subscription {

namespace {

constexpr log::Logger kLog(kLogTarget);

// Every occurrence of `needle`, left to right.
void replace_all(std::string& text, std::string_view needle, std::string_view with) {
  // An empty needle would match at the same place forever. The test also lets callers pass an
  // empty URL or device id, which then replaces nothing.
  if (needle.empty()) return;
  std::string out;
  std::size_t from = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, from)) {
    out.append(text, from, at - from);
    out.append(with);
    // The search goes on behind the match in the old text, so inserted placeholders are not
    // searched again and matches do not overlap.
    from = at + needle.size();
  }
  // The needle is not empty, so a match moves from to at least 1. Zero therefore means no match,
  // and the text stays untouched.
  if (from == 0) return;
  out.append(text, from, std::string::npos);
  text = std::move(out);
}

// As replace_all, ASCII letters compared without regard to case.
void replace_all_folded(std::string& text, std::string_view needle, std::string_view with) {
  if (needle.empty() || needle.size() > text.size()) return;
  std::string out;
  std::size_t from = 0;
  std::size_t at = 0;
  while (at + needle.size() <= text.size()) {
    // The view avoids copying a substring at each position. A match jumps over the whole needle, a
    // miss moves on by one byte.
    if (encoding::ascii_iequals(std::string_view(text).substr(at, needle.size()), needle)) {
      out.append(text, from, at - from);
      out.append(with);
      at += needle.size();
      from = at;
    } else {
      ++at;
    }
  }
  if (from == 0) return;
  out.append(text, from, std::string::npos);
  text = std::move(out);
}

// Longest first; equal lengths keep their order.
void by_length(std::vector<std::string>& pieces) {
  // With "/sub?t=1" and "/sub" both in the list, replacing the short one first would leave
  // "<path>?t=1" and the query would stay readable.
  std::stable_sort(pieces.begin(), pieces.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
}

// The URL as written, cut by hand: what follows "://" up to the first "/",
// "?" or "#" is the authority, the rest the remainder.
struct SplitUrl {
  std::string remainder;
  std::string user;
  std::string host;
};

// Works on the raw spelling without decoding. After the scheme, "u:p@h:8443/sub?t=1" gives the
// user "u:p", the host "h" and the remainder "/sub?t=1". Text without "://" gives no result.
std::optional<SplitUrl> split_by_hand(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  const std::string_view rest = url.substr(scheme_end + 3);
  const auto authority_end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, authority_end);
  SplitUrl out;
  // The remainder keeps its leading "/", "?" or "#", and is empty when the URL ends with the
  // authority.
  if (authority_end != std::string_view::npos) out.remainder = std::string(rest.substr(authority_end));
  std::string_view host_part = authority;
  if (const auto at = authority.find('@'); at != std::string_view::npos) {
    out.user = std::string(authority.substr(0, at));
    host_part = authority.substr(at + 1);
  }
  if (host_part.starts_with('[')) {
    const auto close = host_part.find(']');
    // The brackets stay part of the host, and a port behind them is dropped: "[::1]:443" gives
    // "[::1]". If the closing bracket is missing, the whole host part is kept.
    out.host = std::string(close == std::string_view::npos ? host_part : host_part.substr(0, close + 1));
  } else {
    out.host = std::string(host_part.substr(0, host_part.find(':')));
  }
  return out;
}

bool is_port(std::string_view text) {
  // Five digits make at most 99999, so the sum below cannot overflow before it is compared with
  // 65535.
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535;
}

bool is_ip(std::string_view text) {
  // The overload with an error code reports bad text without throwing, which matters because
  // ordinary words of the message are tried here.
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address(std::string(text), ec);
  return !ec;
}

// An IP address, or an IPv4 address with a port (an IPv6 one needs the
// brackets that split tokens).
bool is_address(std::string_view token) {
  // The whole token is tried first because IPv6 addresses contain colons themselves; only after
  // that is the last colon taken as the start of a port.
  if (is_ip(token)) return true;
  const auto colon = token.rfind(':');
  if (colon == std::string_view::npos || !is_port(token.substr(colon + 1))) return false;
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address_v4(std::string(token.substr(0, colon)), ec);
  return !ec;
}

// Brackets split tokens so that "[::1]:443" yields "::1" as a token of its own and ends as
// "[<addr>]:443". A colon is no separator, since it belongs to addresses and ports.
bool is_separator(char c) {
  switch (c) {
    case '(':
    case ')':
    case '[':
    case ']':
    case ',':
    case ';':
    case '\'':
    case '"':
    case '<':
    case '>':
      return true;
    default:
      return false;
  }
}

// A token that reads as an address, trailing "." and ":" aside, becomes
// "<addr>" and what was set aside.
void mask_token(std::string_view token, std::string& out) {
  const auto kept = token.find_last_not_of(".:");
  if (kept == std::string_view::npos || !is_address(token.substr(0, kept + 1))) {
    out.append(token);
    return;
  }
  out.append("<addr>");
  out.append(token.substr(kept + 1));
}

std::string mask_addresses(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    // A gap is one separator or the white space found at this position, measured in bytes; 0 means
    // that the current token goes on.
    std::size_t gap = is_separator(text[at]) ? 1 : encoding::white_space_length(text.substr(at));
    if (gap == 0) {
      ++at;
      continue;
    }
    mask_token(text.substr(start, at - start), out);
    // Gaps are copied unchanged, so apart from masked addresses the message keeps its exact text.
    out.append(text.substr(at, gap));
    at += gap;
    start = at;
  }
  // The last token has no gap behind it and would be lost without this call.
  mask_token(text.substr(start), out);
  return out;
}

std::string redact(std::string message, std::string_view url, std::string_view device_id) {
  // The whole URL goes first, while it still stands unbroken in the message.
  replace_all(message, url, "<url>");

  const auto split = split_by_hand(url);
  // Either way of splitting can fail without the other, so the pieces of each are added under
  // their own check. A message is then covered whichever of the two spellings it quotes.
  const auto parsed = zavira_url_parser::parse_link_url(url);

  std::vector<std::string> paths;
  if (split) {
    paths.push_back(split->remainder);
    // The path alone is added too, for messages that quote it without the query.
    paths.push_back(split->remainder.substr(0, split->remainder.find_first_of("?#")));
  }
  if (parsed) {
    std::string from_path = parsed->path;
    if (parsed->query) from_path += "?" + *parsed->query;
    if (parsed->fragment) from_path += "#" + *parsed->fragment;
    paths.push_back(std::move(from_path));
    paths.push_back(parsed->path);
    if (parsed->query) paths.push_back(*parsed->query);
  }
  if (split) {
    if (const auto question = split->remainder.find('?'); question != std::string::npos) {
      const std::string after = split->remainder.substr(question + 1);
      // The raw query is taken without its "?" and without the fragment, to match text that shows
      // only the parameters.
      paths.push_back(after.substr(0, after.find('#')));
    }
  }
  // A URL that ends in "/" has that single character as its path, and replacing it would turn
  // every slash of the message into "<path>".
  std::erase_if(paths, [](const std::string& piece) { return piece.size() < 2; });
  by_length(paths);
  for (const auto& piece : paths) replace_all(message, piece, "<path>");

  if (split && !split->user.empty()) replace_all(message, split->user, "<user>");

  std::vector<std::string> hosts;
  if (parsed && parsed->host) hosts.push_back(*parsed->host);
  if (split) hosts.push_back(split->host);
  std::erase_if(hosts, [](const std::string& host) { return host.empty(); });
  by_length(hosts);
  // Host names do not depend on case, so the message may spell one differently from the URL.
  for (const auto& host : hosts) replace_all_folded(message, host, "<host>");

  // The id a provider counts devices by is as private as the address.
  replace_all(message, device_id, "<device>");

  // This comes last so that an address used as the URL's host is already "<host>", and what
  // remains are others, such as one a name resolved to. Placeholders pass through unharmed: "<"
  // and ">" split them into plain words.
  return mask_addresses(message);
}

}  // namespace

// Only builds and returns the text; writing it is left to the caller. The failure's message enters
// the line solely through redact.
std::string record_fetch_failure(FetchPath path, const SubscriptionFailure& failure, std::string_view url,
                                 std::string_view device_id) {
  return fmt::format("subscription fetch failed: path={} kind={}: {}", fetch_path_word(path),
                     failure_kind_word(failure.kind, failure.status), redact(failure.message, url, device_id));
}

void log_fetch_failure(const SubscriptionFailure& failure, FetchPath path, std::string_view url,
                       std::string_view device_id) {
  // Asked first, so the splitting and searching are not done when warnings are off.
  if (!kLog.enabled(log::Level::Warn)) return;
  kLog.warn(record_fetch_failure(path, failure, url, device_id));
}

}  // namespace vexo::core::subscription
