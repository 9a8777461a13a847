#pragma once
// The download check: whether the tunnel carries larger downloads or the
// network cuts them after a few kilobytes. The running engine downloads the
// start of a few large files through "PROXY" (POST "/vexo/download") and
// tells how each transfer went; the adapter decides from the answers.
//
// The verdict is records::DownloadCheckVerdict (with its silent flag); the
// core API turns it into the bridge's DownloadCheckKind.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/app_state.hpp"
#include "engine/app/api/records/controller_answers.hpp"
#include "core/records/enums.hpp"

namespace vexo::core::clash_adapter {

inline constexpr std::uint32_t kDownloadCheckBytes = 65536;
inline constexpr std::uint32_t kDownloadCheckStallMs = 10000;
inline constexpr std::uint32_t kDownloadCheckTotalMs = 30000;
inline constexpr std::chrono::seconds kDownloadCheckLimit{60};

struct CutRecord {
  std::string host;  // empty when the URL has none
  std::uint64_t kilobytes = 0;
  bool operator==(const CutRecord&) const = default;
};

struct DownloadCheckResult {
  // Passed, Cut, CutPaused or Unmeasured.
  records::DownloadCheckVerdictKind verdict = records::DownloadCheckVerdictKind::Unmeasured;
  // Every cut target delivered no body byte at all.
  bool silent = true;
  std::vector<CutRecord> cuts;
  bool operator==(const DownloadCheckResult&) const = default;
};

// The POST "/vexo/download" body for one target.
records::json::Result<std::string> download_request_body(std::string_view url, std::optional<std::string> member,
                                                         bool pause);

// The targets in order until an answer decides; errors are logged at debug
// level and skipped.
boost::asio::awaitable<DownloadCheckResult> download_check_via_controller(std::string tunnel, bool pause,
                                                                          std::string pipe_name, std::string secret);

// "download check of tunnel <name>: cut (<host> <n> KB, ...)", with
// "; the «Авто» member was paused" when `paused`.
std::string download_check_summary(std::string_view tunnel, std::span<const CutRecord> cuts, bool paused);

// The URL's host, or the empty text.
std::string url_host_or_empty(std::string_view url);

// The verdict of a finished check (silent only for the cut kinds).
records::DownloadCheckVerdict download_check_verdict(const DownloadCheckResult& result);

// The adapter's part of the API's download check: off when the stored
// settings switch it off (nothing sent), else the check within `limit`
// (unmeasured past it), logged.
boost::asio::awaitable<records::DownloadCheckVerdict> download_check(
    std::string tunnel, bool pause, std::string pipe_name, std::string secret, records::ReachProbe probe,
    std::chrono::nanoseconds limit = kDownloadCheckLimit);

}  // namespace vexo::core::clash_adapter
