/*
 * Turns the core's small enumerations and request failures into the texts that logs show. Enum
 * names come from arrays indexed by the value, and the verdict's text adds its flag to such a
 * name. An IpcError is built by one factory for its kind, which fills the fields that kind uses;
 * display later picks the matching field by the kind. For a status it also asks the reason-phrase
 * table.
 */
#include "core/records/enums.hpp"

#include <array>

#include "base/encoding/debug_text.hpp"

namespace vexo::core::records {
namespace {

// The value itself is the index, and the bound is checked so that a value cast from a bad number
// gives "?" and does not read past the array. With the two route names, for example, value 1 gives
// "Server" and value 2 gives "?".
template <std::size_t N, typename E>
std::string_view name_in(const std::array<std::string_view, N>& names, E value) {
  const auto i = static_cast<std::size_t>(value);
  return i < N ? names[i] : std::string_view{"?"};
}

// The position of a name must equal the value of its enumerator. Swapping two names still compiles
// and mislabels both. A name left out at the end compiles too and leaves an empty text, as the
// array size is written by hand.
constexpr std::array<std::string_view, 5> kDownloadCheckNames{"Passed", "Cut", "CutPaused", "Unmeasured", "Off"};
constexpr std::array<std::string_view, 3> kReachNames{"Servers", "Whitelist", "NoInternet"};
constexpr std::array<std::string_view, 4> kRefreshNames{"AfterPut", "Reconnect", "AutoEvent", "Test"};
constexpr std::array<std::string_view, 4> kOwnerNames{"Ours", "Gone", "Foreign", "Unknown"};
constexpr std::array<std::string_view, 4> kRoleNames{"Geoip", "Geosite", "List", "GeoipDat"};
constexpr std::array<std::string_view, 2> kRouteNames{"Rules", "Server"};

}  // namespace

std::string_view debug_name(DownloadCheckVerdictKind v) { return name_in(kDownloadCheckNames, v); }
std::string_view debug_name(ReachVerdictKind v) { return name_in(kReachNames, v); }
std::string_view debug_name(ProxiesRefreshReason v) { return name_in(kRefreshNames, v); }
std::string_view debug_name(HalfRouteOwner v) { return name_in(kOwnerNames, v); }
std::string_view debug_name(SourceRole v) { return name_in(kRoleNames, v); }
std::string_view debug_name(DownloadRoute v) { return name_in(kRouteNames, v); }

std::string DownloadCheckVerdict::debug() const {
  std::string out{debug_name(kind_)};
  // The flag is printed for the two kinds that carry it. For the others it is a fixed false that
  // means nothing, so showing it would mislead a reader of the log.
  if (kind_ == DownloadCheckVerdictKind::Cut || kind_ == DownloadCheckVerdictKind::CutPaused) {
    out += silent_ ? " { silent: true }" : " { silent: false }";
  }
  return out;
}

// The returned view points at a string literal, so it stays valid for the whole run and callers
// need not copy it.
std::string_view http_reason_phrase(std::uint16_t status) {
  // The IANA status code registry (RFC 9110 and its companions).
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Content Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Content";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      // An unlisted status, such as 599, gives an empty view. IpcError::display tests for that to
      // avoid a trailing space.
      return {};
  }
}

// Both the message and the code are kept: display needs the text, while callers can compare the
// code. Equality covers every field, so an error made from a failing code does not equal one made
// from the same message as text.
IpcError IpcError::Transport(std::error_code code) {
  IpcError e(IpcErrorKind::Transport);
  e.text_ = code.message();
  e.code_ = code;
  return e;
}

// No code is known here, so code() stays at its zero value, which reads as "no error". Go by
// kind() to learn that the request failed.
IpcError IpcError::Transport(std::string io_error_text) {
  IpcError e(IpcErrorKind::Transport);
  e.text_ = std::move(io_error_text);
  return e;
}

IpcError IpcError::HttpLayer(std::string text) {
  IpcError e(IpcErrorKind::HttpLayer);
  e.text_ = std::move(text);
  return e;
}

// The number is stored unchecked, so the caller must already have found it to be outside 2xx;
// display calls it a non-2xx status in any case.
IpcError IpcError::Status(std::uint16_t status) {
  IpcError e(IpcErrorKind::Status);
  e.status_ = status;
  return e;
}

IpcError IpcError::Body(std::string text) {
  IpcError e(IpcErrorKind::Body);
  e.text_ = std::move(text);
  return e;
}

// Coarser durations convert to nanoseconds without loss, so a caller can pass 5s or 1500ms
// directly.
IpcError IpcError::Timeout(std::chrono::nanoseconds after) {
  IpcError e(IpcErrorKind::Timeout);
  e.timeout_ = after;
  return e;
}

std::string IpcError::display() const {
  // The switch has no default, which lets a compiler warn when a new kind has no case. The empty
  // return after it serves a kind_ that matches no enumerator.
  switch (kind_) {
    case IpcErrorKind::Transport:
      return "ipc transport: " + text_;
    case IpcErrorKind::HttpLayer:
      return "http layer: " + text_;
    case IpcErrorKind::Status: {
      std::string out = "non-2xx status: " + std::to_string(status_);
      // A status without a standard phrase is shown as the number alone.
      if (const auto phrase = http_reason_phrase(status_); !phrase.empty()) {
        out += ' ';
        out += phrase;
      }
      return out;
    }
    case IpcErrorKind::Body:
      return "response body collect: " + text_;
    case IpcErrorKind::Timeout:
      return "request timed out after " + encoding::duration_text(timeout_);
  }
  return {};
}

}  // namespace vexo::core::records
