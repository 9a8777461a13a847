// The corporate functions: an interactive sign-in step by step, switch-on
// and switch-off of a signed-in connection, the stream of every
// connection's state, and a connection's counters. The work is
// core/corporate's; this file holds the experiment gate, the TUN rule and
// the wire forms.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>
#include <utility>

#include "core/bridge/api_impl.hpp"
#include "core/corporate/login.hpp"
#include "core/corporate/manager.hpp"
#include "base/log/log.hpp"
#include "core/records/app_state.hpp"

namespace vexo::core::api {
namespace {

namespace corp = core::corporate;
constexpr log::Logger kCorporateApiLog{"vexo_wg_core::api"};

// The caller's switch and the stored experiment; a banner decline passes
// always, so a waiting banner can be declined after the experiment went off.
bool corporate_gate_open(bool enabled) { return enabled && records::get_app_state().experiments.corporate_connections; }

bool corporate_banner_decline(const bridge::CorpLoginRequest& request) {
  return request.login_id && request.accept_banner && !*request.accept_banner;
}

bridge::CorpFieldKind corporate_field_kind(const engine::proxy::openconnect::FormField& field) {
  using Kind = engine::proxy::openconnect::FieldKind;
  using Tag = bridge::CorpFieldKind::Tag;
  switch (field.kind) {
    case Kind::Password:
      return {Tag::Password, {}};
    case Kind::Select: {
      bridge::CorpFieldKind out{Tag::Select, {}};
      for (const auto& option : field.options) out.options.push_back({option.value, option.label});
      return out;
    }
    case Kind::Text:
      break;
  }
  return {Tag::Text, {}};
}

bridge::CorpLoginStep corporate_step_to_wire(corp::CorpLoginStep step) {
  using Wire = bridge::CorpLoginStep;
  if (auto* form = std::get_if<corp::CorpLoginStep::Form>(&step.step)) {
    bridge::CorpLoginForm out{form->form.title, form->form.message, form->form.error, {}};
    for (const auto& field : form->form.fields) {
      out.fields.push_back({field.name, field.label, corporate_field_kind(field), field.default_value});
    }
    return {Wire::Form{std::move(form->login_id), std::move(out)}};
  }
  if (auto* banner = std::get_if<corp::CorpLoginStep::Banner>(&step.step)) {
    return {Wire::Banner{std::move(banner->login_id), std::move(banner->text)}};
  }
  if (std::holds_alternative<corp::CorpLoginStep::SignedIn>(step.step)) return {Wire::SignedIn{}};
  return {Wire::Declined{}};
}

// Sends the stream's items until the UI closes it.
boost::asio::awaitable<void> forward_corporate_events(std::shared_ptr<corp::CorpEventStream> events,
                                                      bridge::ItemSinkPtr sink) {
  try {
    for (;;) {
      co_await events->wait();
      for (auto& [id, state] : events->next()) {
        bridge::WireWriter item;
        bridge::wire_write(item, bridge::CorpEvent{std::move(id), std::move(state)});
        if (!sink->add(item.bytes())) co_return;
      }
    }
  } catch (const std::exception& e) {
    kCorporateApiLog.debug("corporate events: forwarding ended", {{"error", std::string(e.what())}});
  }
}

}  // namespace
}  // namespace vexo::core::api

namespace vexo::bridge::api {

namespace capi = core::api;
namespace corp = core::corporate;

boost::asio::awaitable<ApiResult<CorpLoginStep, WgError>> Impl<id::corp_login>::call(CorpLoginRequest request,
                                                                                     bool flag) {
  if (!capi::corporate_banner_decline(request) && !capi::corporate_gate_open(flag)) {
    co_return std::unexpected(WgError::Corp(CorpFailure::Disabled()));
  }
  auto step = co_await corp::corporate_login_step(std::move(request));
  if (!step) co_return std::unexpected(WgError::Corp(std::move(step.error())));
  co_return capi::corporate_step_to_wire(std::move(*step));
}

boost::asio::awaitable<ApiResult<void, WgError>> Impl<id::corp_connect>::call(CorpProfile profile, bool flag) {
  if (!capi::corporate_gate_open(flag)) co_return std::unexpected(WgError::Corp(CorpFailure::Disabled()));
  if (!core::records::get_app_state().tun_enabled) co_return std::unexpected(WgError::Corp(CorpFailure::TunRequired()));
  auto on = co_await corp::switch_on_corporate(std::move(profile));
  if (!on) co_return std::unexpected(WgError::Corp(std::move(on.error())));
  co_return ApiResult<void, WgError>{};
}

boost::asio::awaitable<ApiResult<void, WgError>> Impl<id::corp_disconnect>::call(std::string profile_id) {
  co_await corp::switch_off_corporate(std::move(profile_id));
  co_return ApiResult<void, WgError>{};
}

boost::asio::awaitable<ApiResult<void, WgError>> Impl<id::corp_events>::call(ItemSinkPtr sink) {
  // Subscribed here, before the call answers: a change made after the
  // answer is never missed.
  auto events = std::make_shared<corp::CorpEventStream>();
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(boost::asio::make_strand(executor),
                        capi::forward_corporate_events(std::move(events), std::move(sink)), boost::asio::detached);
  co_return ApiResult<void, WgError>{};
}

std::optional<CorpStats> Impl<id::corp_stats>::call(std::string profile_id) {
  return corp::corporate_traffic(profile_id);
}

}  // namespace vexo::bridge::api
