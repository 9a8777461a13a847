#include "core/clash_adapter/download_check.hpp"

#include <fmt/format.h>

#include <functional>
#include <utility>

#include "core/clash_adapter/check_endpoints.hpp"
#include "core/clash_adapter/controller_client.hpp"
#include "core/clash_adapter/run_types.hpp"
#include "base/encoding/text.hpp"
#include "base/log/log.hpp"
#include "core/records/url_host.hpp"
#include "engine/stream/task_timeout.hpp"

namespace vexo::core::clash_adapter {

namespace asio = boost::asio;
using records::DownloadCheckVerdict;
using records::DownloadCheckVerdictKind;
using records::DownloadOutcome;

namespace {

constexpr log::Logger kLog{"vexo_wg_core::clash_adapter::download_check"};

// One target's answer, or why there is none.
asio::awaitable<std::expected<records::Answer, std::string>> ask_target(const std::string& pipe_name,
                                                                        const std::string& secret,
                                                                        const std::string& url,
                                                                        const std::optional<std::string>& member,
                                                                        bool pause) {
  auto body = download_request_body(url, member, pause);
  if (!body) co_return std::unexpected("emit /vexo/download body: " + body.error());
  IpcRequest request = json_request("POST", "/vexo/download", std::move(*body));
  auto exchange = ipc_request(pipe_name, secret, std::move(request));
  auto answer = co_await std::move(exchange);
  if (!answer) co_return std::unexpected("ipc transport: " + answer.error().text);
  if (answer->status < 200 || answer->status > 299) {
    co_return std::unexpected(
        fmt::format("/vexo/download ({}): {}", answer->status, encoding::trim_white_space(answer->body)));
  }
  auto read = records::read_download_answer(answer->body);
  if (!read) co_return std::unexpected("parse /vexo/download answer: " + read.error());
  co_return std::move(*read);
}

}  // namespace

records::json::Result<std::string> download_request_body(std::string_view url, std::optional<std::string> member,
                                                         bool pause) {
  records::DownloadRequest request;
  request.proxy = std::string(kTunnelOutbound);
  request.url = std::string(url);
  request.bytes = kDownloadCheckBytes;
  request.stall_ms = kDownloadCheckStallMs;
  request.total_ms = kDownloadCheckTotalMs;
  request.member = std::move(member);
  request.pause = pause;
  request.control_url = check_endpoints().connectivity_url;
  return records::write_download_request(request);
}

asio::awaitable<DownloadCheckResult> download_check_via_controller(std::string tunnel, bool pause,
                                                                   std::string pipe_name, std::string secret) {
  const std::vector<std::string> targets = check_endpoints().download_targets;
  DownloadCheckResult result;
  std::optional<std::string> member;
  for (const auto& target : targets) {
    auto asked = ask_target(pipe_name, secret, target, member, pause);
    auto answer = co_await std::move(asked);
    if (!answer) {
      kLog.debug("download check: no answer", {{"tunnel", tunnel}, {"target", target}, {"error", answer.error()}});
      continue;
    }
    switch (answer->outcome) {
      case DownloadOutcome::Passed:
      case DownloadOutcome::Slow:
        result.verdict = DownloadCheckVerdictKind::Passed;
        co_return result;
      case DownloadOutcome::SaysNothing:
        continue;
      case DownloadOutcome::Cut:
        break;
    }
    result.cuts.push_back(CutRecord{url_host_or_empty(target), answer->body_bytes / 1024});
    result.silent = result.silent && answer->body_bytes == 0;
    if (answer->paused) {
      result.verdict = DownloadCheckVerdictKind::CutPaused;
      co_return result;
    }
    if (result.cuts.size() >= 2) {
      result.verdict = DownloadCheckVerdictKind::Cut;
      co_return result;
    }
    // The next targets go through the member that was cut, so a second cut
    // is the same member's.
    if (!member) member = answer->member;
  }
  result.verdict = DownloadCheckVerdictKind::Unmeasured;
  co_return result;
}

std::string download_check_summary(std::string_view tunnel, std::span<const CutRecord> cuts, bool paused) {
  std::string list;
  for (const auto& cut : cuts) {
    if (!list.empty()) list += ", ";
    list += fmt::format("{} {} KB", cut.host, cut.kilobytes);
  }
  std::string out = fmt::format("download check of tunnel {}: cut ({})", tunnel, list);
  if (paused) out += "; the «Авто» member was paused";
  return out;
}

std::string url_host_or_empty(std::string_view url) {
  auto host = records::url_host(url);
  return host ? records::url_host_text(*host) : std::string();
}

DownloadCheckVerdict download_check_verdict(const DownloadCheckResult& result) {
  switch (result.verdict) {
    case DownloadCheckVerdictKind::Passed:
      return DownloadCheckVerdict::Passed();
    case DownloadCheckVerdictKind::Cut:
      return DownloadCheckVerdict::Cut(result.silent);
    case DownloadCheckVerdictKind::CutPaused:
      return DownloadCheckVerdict::CutPaused(result.silent);
    case DownloadCheckVerdictKind::Off:
      return DownloadCheckVerdict::Off();
    case DownloadCheckVerdictKind::Unmeasured:
      break;
  }
  return DownloadCheckVerdict::Unmeasured();
}

asio::awaitable<DownloadCheckVerdict> download_check(std::string tunnel, bool pause, std::string pipe_name,
                                                     std::string secret, records::ReachProbe probe,
                                                     std::chrono::nanoseconds limit) {
  if (probe.download_check_off) co_return DownloadCheckVerdict::Off();
  std::function<asio::awaitable<DownloadCheckResult>()> check = [tunnel, pause, pipe_name, secret]() {
    return download_check_via_controller(tunnel, pause, pipe_name, secret);
  };
  auto bounded = engine::stream::with_timeout(std::move(check), limit);
  auto finished = co_await std::move(bounded);
  if (!finished) {
    kLog.debug("download check: past its deadline, not measured", {{"zavira", tunnel}});
    co_return DownloadCheckVerdict::Unmeasured();
  }
  const DownloadCheckVerdict verdict = download_check_verdict(*finished);
  if (verdict.kind() == DownloadCheckVerdictKind::Cut || verdict.kind() == DownloadCheckVerdictKind::CutPaused) {
    kLog.warn(download_check_summary(tunnel, finished->cuts, verdict.kind() == DownloadCheckVerdictKind::CutPaused));
  } else {
    kLog.debug("download check", {{"zavira", tunnel}, {"check", verdict.debug()}});
  }
  co_return verdict;
}

}  // namespace vexo::core::clash_adapter
