// The sans-I/O core of the DTLS channel: failures and their texts, the
// reports between sessions, the retry delay, the MTU probe and one
// established session's frame handling and timers.

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "engine/proxy/openconnect/dtls/channel.hpp"

namespace vexo::engine::proxy::openconnect::dtls {

namespace {

DtlsDuration chan_saturating_double(DtlsDuration value) {
  constexpr auto kMax = DtlsDuration::max();
  return value > kMax / 2 ? kMax : value * 2;
}

DtlsFailure chan_failure(DtlsFailureKind kind) {
  DtlsFailure failure;
  failure.kind = kind;
  return failure;
}

std::string chan_sizes_text(const std::vector<std::uint16_t>& sizes) {
  std::string text;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    if (i != 0) text += ", ";
    text += std::to_string(sizes[i]);
  }
  return text;
}

}  // namespace

std::string dtls_duration_text(DtlsDuration duration) {
  const auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(duration.count(), 0));
  struct Unit {
    std::uint64_t divisor;
    int digits;
    const char* name;
  };
  static constexpr Unit kUnits[] = {{1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "µs"}, {1, 0, "ns"}};
  for (const auto& unit : kUnits) {
    if (ns < unit.divisor && unit.divisor != 1) continue;
    std::string text = std::to_string(ns / unit.divisor);
    if (const auto frac = ns % unit.divisor; frac != 0) {
      std::string digits = fmt::format("{:0{}}", frac, unit.digits);
      while (!digits.empty() && digits.back() == '0') digits.pop_back();
      text += "." + digits;
    }
    return text + unit.name;
  }
  return "0ns";
}

std::string DtlsError::text() const {
  switch (kind) {
    case DtlsErrorKind::TimedOut:
      return "the DTLS peer did not answer in time";
    case DtlsErrorKind::NotResumed:
      return "the gateway did not resume the DTLS session";
    case DtlsErrorKind::Alert:
      return fmt::format("DTLS alert {}", alert);
    case DtlsErrorKind::BadRecord:
      return "bad DTLS record";
    case DtlsErrorKind::Protocol:
      return "DTLS protocol error: " + detail;
    case DtlsErrorKind::Io:
      return "DTLS I/O error: " + detail;
  }
  return "DTLS protocol error: " + detail;
}

std::string DtlsFailure::text() const {
  switch (kind) {
    case DtlsFailureKind::Handshake:
      return "the handshake failed: " + handshake.text();
    case DtlsFailureKind::PathOpen:
      return "the datagram path did not open: " + io_error;
    case DtlsFailureKind::NoRoom:
      return "the MTU probe went unanswered at every size: the path loses large datagrams";
    case DtlsFailureKind::MssTooSmall:
      return fmt::format(
          "the path takes packets up to {} bytes, narrower than TCP connections already open need (MSS up to {})", size,
          mss);
    case DtlsFailureKind::GatewaySilent:
      return "the gateway stopped answering";
    case DtlsFailureKind::GatewayDisconnect:
      return "the gateway disconnected DTLS";
    case DtlsFailureKind::Alert:
      return fmt::format("DTLS alert {}", alert);
    case DtlsFailureKind::PathFailed:
      return "the datagram path failed: " + io_error;
    case DtlsFailureKind::CannotSeal:
      return "the session cannot seal any more";
  }
  return "the gateway stopped answering";
}

// ---- MTU probe ----------------------------------------------------------

std::vector<std::uint16_t> probe_sizes(std::uint16_t probe_mtu) {
  std::vector<std::uint16_t> sizes{probe_mtu};
  for (const std::uint16_t size : {1400, 1280, 1200, 1000}) {
    if (size < probe_mtu) sizes.push_back(size);
  }
  return sizes;
}

std::uint16_t probe_mtu(std::uint16_t base_mtu, std::optional<std::uint16_t> pushed_dtls_mtu) {
  if (pushed_dtls_mtu && *pushed_dtls_mtu >= 576) {
    return std::min<std::uint16_t>({*pushed_dtls_mtu, base_mtu, std::uint16_t{1500}});
  }
  return base_mtu;
}

MtuProber make_mtu_prober(std::uint16_t mtu, DtlsInstant now, const std::array<std::uint8_t, 8>& pattern) {
  MtuProber prober;
  prober.sizes = probe_sizes(mtu);
  prober.next_pass_at = now;
  prober.pattern = pattern;
  return prober;
}

std::vector<std::uint8_t> probe_payload(const MtuProber& prober, std::uint16_t size) {
  std::vector<std::uint8_t> payload(size, 0);
  std::copy_n(prober.pattern.begin(), std::min<std::size_t>(size, prober.pattern.size()), payload.begin());
  return payload;
}

std::optional<std::uint16_t> match_probe_answer(MtuProber& prober, std::span<const std::uint8_t> payload) {
  const auto it = std::find(prober.sizes.begin(), prober.sizes.end(), payload.size());
  if (it == prober.sizes.end()) return std::nullopt;
  const std::size_t covered = std::min(payload.size(), prober.pattern.size());
  if (!std::equal(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(covered), prober.pattern.begin())) {
    return std::nullopt;
  }
  prober.best = std::max<std::uint16_t>(prober.best.value_or(0), *it);
  return *it;
}

// ---- Across sessions ----------------------------------------------------

void DtlsChannelState::publish(DtlsStatus status) {
  const bool changed = !(last_status_ == status);
  last_status_ = status;
  if (!changed) return;
  if (link_.shared && link_.shared->closed.load() != 0) return;
  link_.status.send(status);
}

void DtlsChannelState::set_limit(std::uint32_t limit) {
  if (link_.shared) link_.shared->packet_limit.store(limit);
}

void DtlsChannelState::report_dtls_down(const DtlsFailure& failure, std::vector<DtlsLogLine>& log) {
  const auto& name = link_.name;
  if (failure.kind == DtlsFailureKind::Handshake && failure.handshake.kind == DtlsErrorKind::NotResumed &&
      !not_resumed_warned_) {
    not_resumed_warned_ = true;
    log.push_back({DtlsLogLevel::Warn, fmt::format("corporate tunnel {}: the gateway did not resume the DTLS "
                                                   "session; the tunnel runs over TLS",
                                                   name)});
  } else if (last_status_.up != 0) {
    log.push_back({DtlsLogLevel::Info,
                   fmt::format("corporate tunnel {}: DTLS lost ({}); the tunnel runs over TLS", name, failure.text())});
  } else if (last_status_ == DtlsStatus{0, 3} && failure.kind != DtlsFailureKind::MssTooSmall) {
    log.push_back(
        {DtlsLogLevel::Debug, fmt::format("corporate tunnel {}: DTLS still unavailable: {}", name, failure.text())});
  } else {
    log.push_back({DtlsLogLevel::Info, fmt::format("corporate tunnel {}: DTLS unavailable ({}); the tunnel runs "
                                                   "over TLS",
                                                   name, failure.text())});
  }
  publish(DtlsStatus{0, 3});
}

bool DtlsChannelState::count_no_room_failure(const DtlsFailure& failure, std::vector<DtlsLogLine>& log) {
  if (failure.kind != DtlsFailureKind::NoRoom && failure.kind != DtlsFailureKind::MssTooSmall) return false;
  if (no_room_count_ < std::numeric_limits<std::uint32_t>::max()) ++no_room_count_;
  if (no_room_count_ < 2) return false;
  log.push_back({DtlsLogLevel::Info,
                 fmt::format("corporate tunnel {}: DTLS is off for the rest of this link: the MTU probe found no "
                             "usable room {} times in a row; the tunnel runs over TLS",
                             link_.name, no_room_count_)});
  return true;
}

DtlsDuration DtlsChannelState::next_retry_delay(DtlsInstant now) {
  const auto& timings = link_.timings;
  const auto first_up = std::exchange(first_up_at_, std::nullopt);
  if (first_up && now - *first_up >= timings.retry_base) retry_attempt_ = 0;
  const std::uint64_t factor = retry_attempt_ >= 32 ? 4294967295ULL : (std::uint64_t{1} << retry_attempt_);
  const auto base = static_cast<std::uint64_t>(std::max<std::int64_t>(timings.retry_base.count(), 0));
  const auto cap = static_cast<std::uint64_t>(std::max<std::int64_t>(timings.retry_cap.count(), 0));
  std::uint64_t delay = 0;
  if (base != 0 && factor > std::numeric_limits<std::uint64_t>::max() / base) {
    delay = std::numeric_limits<std::uint64_t>::max();
  } else {
    delay = base * factor;
  }
  delay = std::min(delay, cap);
  if (retry_attempt_ < std::numeric_limits<std::uint32_t>::max()) ++retry_attempt_;
  return DtlsDuration(static_cast<std::int64_t>(delay));
}

std::optional<DtlsFailure> DtlsChannelState::declare_up(std::uint16_t size, std::uint16_t wanted, bool dtls12,
                                                        DtlsInstant now, bool had_lingering,
                                                        std::vector<DtlsLogLine>& log) {
  const std::uint16_t mss = size >= 40 ? static_cast<std::uint16_t>(size - 40) : 0;
  if (link_.mss) {
    std::uint16_t largest = 0;
    {
      std::lock_guard lock(link_.mss->mutex);
      link_.mss->set_by_path = true;
      link_.mss->limit = mss;
      largest = link_.mss->largest_seen;
    }
    if (mss < largest) {
      DtlsFailure failure = chan_failure(DtlsFailureKind::MssTooSmall);
      failure.size = size;
      failure.mss = largest;
      return failure;
    }
  }
  const auto& name = link_.name;
  if (had_lingering) {
    log.push_back({DtlsLogLevel::Debug,
                   fmt::format("corporate tunnel {}: the old DTLS session is closed: a new one is up", name)});
  }
  if (!first_up_at_) first_up_at_ = now;
  no_room_count_ = 0;
  std::string suffix;
  if (size < wanted) {
    suffix = fmt::format(" (the path takes no more of the {} pushed); new TCP connections get MSS {}", wanted, mss);
  }
  if (last_status_.up != 0) {
    log.push_back({DtlsLogLevel::Debug,
                   fmt::format("corporate tunnel {}: DTLS rekeyed, packets up to {} bytes{}", name, size, suffix)});
  } else {
    log.push_back({DtlsLogLevel::Info, fmt::format("corporate tunnel {}: DTLS {} up, packets up to {} bytes go over "
                                                   "it{}",
                                                   name, dtls12 ? "1.2" : "1.0", size, suffix)});
  }
  set_limit(size);
  publish(DtlsStatus{1, static_cast<std::uint8_t>(dtls12 ? 0 : 1)});
  return std::nullopt;
}

// ---- One session --------------------------------------------------------

DtlsSessionLoop::DtlsSessionLoop(DtlsChannelState& state, DtlsSessionPtr session, DtlsInstant now,
                                 const std::array<std::uint8_t, 8>& pattern)
    : state_(state),
      session_(std::move(session)),
      prober_(make_mtu_prober(probe_mtu(state.link().base_mtu, state.link().pushed_mtu), now, pattern)),
      last_received_(now),
      last_answer_(now),
      last_sent_(now) {}

DtlsDuration DtlsSessionLoop::dpd_interval() const {
  return state_.link().pushed_dpd.value_or(state_.link().timings.default_dpd);
}

DtlsDuration DtlsSessionLoop::keepalive_interval() const {
  constexpr DtlsDuration kMost = std::chrono::seconds(10);
  const auto& pushed = state_.link().pushed_keepalive;
  return pushed ? std::min(*pushed, kMost) : kMost;
}

std::optional<DtlsInstant> DtlsSessionLoop::next_dpd_deadline() const {
  if (probe_sent_at_) return *probe_sent_at_ + state_.link().timings.dpd_retry;
  DtlsInstant at = std::min(last_received_ + dpd_interval(), last_sent_ + keepalive_interval());
  if (data_since_answer_) at = std::min(at, last_answer_ + state_.link().timings.answer_wait);
  return at;
}

std::optional<DtlsInstant> DtlsSessionLoop::next_deadline() const {
  if (prober_) return prober_->next_pass_at;
  auto at = next_dpd_deadline();
  if (rekey_at_ && (!at || *rekey_at_ < *at)) at = rekey_at_;
  return at;
}

void DtlsSessionLoop::send_frame(DtlsFrameType type, std::span<const std::uint8_t> payload, DtlsInstant now,
                                 DtlsActions& out) {
  if (!session_->seal(static_cast<std::uint8_t>(type), payload, out.send.buffer())) {
    out.send.drop_uncommitted();
    out.exit = DtlsSessionExit{DtlsExitKind::Failure, chan_failure(DtlsFailureKind::CannotSeal)};
    return;
  }
  out.send.commit();
  last_sent_ = now;
  if (type == DtlsFrameType::Data) out.tx_bytes += payload.size();
}

void DtlsSessionLoop::up(std::uint16_t size, DtlsInstant now, bool has_lingering, DtlsActions& out) {
  const std::uint16_t wanted = prober_->sizes.front();
  prober_.reset();
  if (auto failure = state_.declare_up(size, wanted, session_->dtls12(), now, has_lingering, out.log)) {
    out.exit = DtlsSessionExit{DtlsExitKind::Failure, std::move(*failure)};
    return;
  }
  out.drop_lingering = has_lingering;
  out.drop_queued = true;
  const auto& rekey = state_.link().pushed_rekey;
  rekey_at_ = rekey ? std::optional<DtlsInstant>(now + *rekey) : std::nullopt;
}

void DtlsSessionLoop::path_failed(const session::IoError& error, DtlsActions& out) {
  DtlsFailure failure = chan_failure(DtlsFailureKind::PathFailed);
  failure.io_error = error.display();
  out.exit = DtlsSessionExit{DtlsExitKind::Failure, std::move(failure)};
}

void DtlsSessionLoop::on_datagram(std::span<std::uint8_t> datagram, DtlsInstant now, bool has_lingering,
                                  DtlsActions& out) {
  const auto& name = state_.link().name;
  session_->open(datagram, items_);
  for (auto& item : items_) {
    if (out.exit) return;
    if (auto* frame = std::get_if<DtlsAppFrame>(&item)) {
      last_received_ = now;
      switch (frame->type) {
        case static_cast<std::uint8_t>(DtlsFrameType::Data):
          out.deliver.push_back(frame->payload);
          break;
        case static_cast<std::uint8_t>(DtlsFrameType::DpdRequest):
          send_frame(DtlsFrameType::DpdResponse, frame->payload, now, out);
          break;
        case static_cast<std::uint8_t>(DtlsFrameType::DpdResponse): {
          last_answer_ = now;
          probe_sent_at_.reset();
          unanswered_ = 0;
          data_since_answer_ = false;
          if (prober_) {
            const auto matched = match_probe_answer(*prober_, frame->payload);
            if (matched && *matched == prober_->sizes.front()) up(*matched, now, has_lingering, out);
          }
          break;
        }
        case static_cast<std::uint8_t>(DtlsFrameType::Disconnect):
          out.exit = DtlsSessionExit{DtlsExitKind::Failure, chan_failure(DtlsFailureKind::GatewayDisconnect)};
          return;
        case static_cast<std::uint8_t>(DtlsFrameType::Keepalive):
          break;
        case static_cast<std::uint8_t>(DtlsFrameType::Compressed):
          out.log.push_back({DtlsLogLevel::Trace,
                             fmt::format("corporate tunnel {}: dropping a compressed packet; none was offered", name)});
          break;
        case static_cast<std::uint8_t>(DtlsFrameType::Terminate):
          out.exit = DtlsSessionExit{DtlsExitKind::Terminate, {}};
          return;
        default:
          out.log.push_back({DtlsLogLevel::Trace,
                             fmt::format("corporate tunnel {}: skipping a DTLS frame of type {}", name, frame->type)});
          break;
      }
    } else if (const auto* alert = std::get_if<DtlsAlertItem>(&item)) {
      DtlsFailure failure = chan_failure(DtlsFailureKind::Alert);
      failure.alert = alert->description;
      out.exit = DtlsSessionExit{DtlsExitKind::Failure, std::move(failure)};
      return;
    } else {
      if (flight_resent_at_ && now - *flight_resent_at_ < state_.link().timings.handshake_rto) continue;
      flight_resent_at_ = now;
      for (const auto& resent : session_->resend_last_flight()) out.send.push(resent);
    }
  }
}

void DtlsSessionLoop::on_packet(std::span<const std::uint8_t> packet, DtlsInstant now, DtlsActions& out) {
  send_frame(DtlsFrameType::Data, packet, now, out);
  data_since_answer_ = true;
}

void DtlsSessionLoop::on_deadline(DtlsInstant now, bool has_lingering,
                                  const std::function<std::vector<DtlsPacket>()>& take_queued, DtlsActions& out) {
  const auto& link = state_.link();
  if (prober_) {
    if (now < prober_->next_pass_at) return;
    if (prober_->passes < link.timings.probe_passes) {
      ++prober_->passes;
      prober_->next_pass_at = now + link.timings.probe_interval;
      out.log.push_back({DtlsLogLevel::Trace, fmt::format("corporate tunnel {}: DTLS MTU probe, {} bytes", link.name,
                                                          chan_sizes_text(prober_->sizes))});
      const auto sizes = prober_->sizes;
      for (const auto size : sizes) {
        send_frame(DtlsFrameType::DpdRequest, probe_payload(*prober_, size), now, out);
        if (out.exit) return;
      }
      return;
    }
    if (prober_->best) {
      up(*prober_->best, now, has_lingering, out);
    } else {
      out.exit = DtlsSessionExit{DtlsExitKind::Failure, chan_failure(DtlsFailureKind::NoRoom)};
    }
    return;
  }
  if (rekey_at_ && now >= *rekey_at_) {
    state_.set_limit(0);
    if (take_queued) {
      for (const auto& packet : take_queued()) {
        send_frame(DtlsFrameType::Data, packet, now, out);
        if (out.exit) return;
      }
    }
    out.log.push_back({DtlsLogLevel::Debug,
                       fmt::format("corporate tunnel {}: DTLS rekey time, a new handshake on a new path", link.name)});
    out.exit = DtlsSessionExit{DtlsExitKind::Rekey, {}};
    return;
  }
  const auto due = next_dpd_deadline();
  if (!due || now < *due) return;
  if (unanswered_ < link.timings.dpd_limit) {
    out.log.push_back(
        {DtlsLogLevel::Trace, fmt::format("corporate tunnel {}: probing a silent DTLS gateway", link.name)});
    ++unanswered_;
    probe_sent_at_ = now;
    send_frame(DtlsFrameType::DpdRequest, {}, now, out);
    return;
  }
  out.exit = DtlsSessionExit{DtlsExitKind::Failure, chan_failure(DtlsFailureKind::GatewaySilent)};
}

DtlsLingerResult drain_lingering_datagram(DtlsSessionOps& session, std::span<std::uint8_t> datagram) {
  DtlsLingerResult result;
  std::vector<DtlsOpenedItem> items;
  session.open(datagram, items);
  for (auto& item : items) {
    if (auto* frame = std::get_if<DtlsAppFrame>(&item)) {
      if (frame->type == static_cast<std::uint8_t>(DtlsFrameType::Data)) {
        result.deliver.push_back(frame->payload);
      } else if (frame->type == static_cast<std::uint8_t>(DtlsFrameType::Disconnect)) {
        result.ended = "the gateway disconnected DTLS";
        return result;
      } else if (frame->type == static_cast<std::uint8_t>(DtlsFrameType::Terminate)) {
        result.ended = "the gateway ended the session";
        result.terminate = true;
        return result;
      }
    } else if (std::holds_alternative<DtlsAlertItem>(item)) {
      result.ended = "the gateway sent an alert";
      return result;
    }
  }
  return result;
}

// ---- Handshake flight timer ---------------------------------------------

DtlsFlightTimer::DtlsFlightTimer(const DtlsTimings& timings, DtlsInstant now)
    : rto_(timings.handshake_rto),
      timeout_(timings.handshake_rto),
      limit_(std::max<std::uint32_t>(timings.handshake_attempts, 1)),
      deadline_(now) {}

bool DtlsFlightTimer::start_sending(DtlsInstant now) {
  if (sent_ >= limit_) return false;
  ++sent_;
  deadline_ = now + timeout_;
  return true;
}

void DtlsFlightTimer::timed_out() { timeout_ = chan_saturating_double(timeout_); }

void DtlsFlightTimer::flight_changed() {
  timeout_ = rto_;
  sent_ = 0;
}

}  // namespace vexo::engine::proxy::openconnect::dtls
