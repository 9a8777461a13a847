#pragma once
// Small enumerations the core writes into its structured log events (and,
// for some, across the bridge), plus IpcError, the failure of one request to
// the engine's controller. The value order is fixed: the first value is 0.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

// ReachVerdictKind (reachability past the tunnel, log field `verdict`) and
// SourceRole (kind of a geo or rule-list source, log field `role`): the
// bridge carries their index, so they are generated from
// core/bridge/api_records.txt with the UI's copy.
#include "core/records/enums.generated.hpp"

namespace vexo::core::records {

// Verdict of the download check through a running tunnel (log field `check`).
enum class DownloadCheckVerdictKind : std::uint8_t {
  Passed = 0,
  Cut = 1,
  CutPaused = 2,
  Unmeasured = 3,
  Off = 4,
};

class DownloadCheckVerdict {
 public:
  static constexpr DownloadCheckVerdict Passed() { return {DownloadCheckVerdictKind::Passed, false}; }
  // `silent`: not one byte of the answer arrived before the cut.
  static constexpr DownloadCheckVerdict Cut(bool silent) { return {DownloadCheckVerdictKind::Cut, silent}; }
  static constexpr DownloadCheckVerdict CutPaused(bool silent) { return {DownloadCheckVerdictKind::CutPaused, silent}; }
  static constexpr DownloadCheckVerdict Unmeasured() { return {DownloadCheckVerdictKind::Unmeasured, false}; }
  static constexpr DownloadCheckVerdict Off() { return {DownloadCheckVerdictKind::Off, false}; }

  constexpr DownloadCheckVerdictKind kind() const { return kind_; }
  constexpr std::uint32_t index() const { return static_cast<std::uint32_t>(kind_); }
  // Only Cut and CutPaused carry the flag; false for the others.
  constexpr bool silent() const { return silent_; }

  // Passed, Cut { silent: true }, CutPaused { silent: false }, ...
  std::string debug() const;

  constexpr bool operator==(const DownloadCheckVerdict&) const = default;

 private:
  constexpr DownloadCheckVerdict(DownloadCheckVerdictKind kind, bool silent) : kind_(kind), silent_(silent) {}
  DownloadCheckVerdictKind kind_;
  bool silent_;
};

// Why the refresher asked the controller for its proxy list again.
enum class ProxiesRefreshReason : std::uint8_t { AfterPut = 0, Reconnect = 1, AutoEvent = 2, Test = 3 };

// Owner of an orphaned split default route's interface. Ours and Gone are
// deleted by the cleanup; Foreign and Unknown are left alone.
enum class HalfRouteOwner : std::uint8_t { Ours = 0, Gone = 1, Foreign = 2, Unknown = 3 };

// Route a geo-cache download took.
enum class DownloadRoute : std::uint8_t { Rules = 0, Server = 1 };

// The value's name exactly as declared ("NoInternet", "GeoipDat").
std::string_view debug_name(DownloadCheckVerdictKind value);
std::string_view debug_name(ReachVerdictKind value);
std::string_view debug_name(ProxiesRefreshReason value);
std::string_view debug_name(HalfRouteOwner value);
std::string_view debug_name(SourceRole value);
std::string_view debug_name(DownloadRoute value);

// Standard reason phrase of an HTTP status ("Service Unavailable"); empty for
// a status without one.
std::string_view http_reason_phrase(std::uint16_t status);

enum class IpcErrorKind : std::uint8_t {
  Transport = 0,
  HttpLayer = 1,
  Status = 2,
  Body = 3,
  Timeout = 4,
};

// Failure of one HTTP request to the engine's controller over its pipe.
class IpcError {
 public:
  // The pipe failed; the text is the system's message for the code.
  static IpcError Transport(std::error_code code);
  // The pipe failed with an I/O error already in text form.
  static IpcError Transport(std::string io_error_text);
  static IpcError HttpLayer(std::string text);
  // The answer's status was not 2xx.
  static IpcError Status(std::uint16_t status);
  // The answer's body could not be read.
  static IpcError Body(std::string text);
  // The request's time limit passed.
  static IpcError Timeout(std::chrono::nanoseconds after);

  IpcErrorKind kind() const { return kind_; }
  std::uint32_t index() const { return static_cast<std::uint32_t>(kind_); }
  const std::string& text() const { return text_; }  // Transport, HttpLayer, Body
  std::error_code code() const { return code_; }     // Transport from a code
  std::uint16_t status() const { return status_; }
  std::chrono::nanoseconds timeout() const { return timeout_; }

  // "ipc transport: ...", "http layer: ...", "non-2xx status: 503 Service
  // Unavailable", "response body collect: ...", "request timed out after 5s".
  std::string display() const;
  std::string to_string() const { return display(); }

  bool operator==(const IpcError&) const = default;

 private:
  explicit IpcError(IpcErrorKind kind) : kind_(kind) {}
  IpcErrorKind kind_;
  std::string text_;
  std::error_code code_;
  std::uint16_t status_ = 0;
  std::chrono::nanoseconds timeout_{0};
};

}  // namespace vexo::core::records
