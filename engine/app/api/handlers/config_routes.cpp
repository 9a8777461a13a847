/*
 * Turns settings requests into calls on the engine's components and turns the results into HTTP
 * answers. The handlers are coroutines that take a RouteContext, and config_routes pairs them with
 * a method and a path. Reading and patching "/configs" both go through listener_state, which wraps
 * the shared components in the form the inbound functions take. A PUT first settles what to load,
 * through optional_text and reload_source, and then awaits state->reload. The handlers that take a
 * body check it before they touch a component, so a malformed request changes nothing.
 */
#include "engine/app/api/handlers/config_routes.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/encoding/text.hpp"
#include "engine/app/api/request_readers.hpp"
#include "platform/process.hpp"

namespace vexo::engine::api {

namespace asio = boost::asio;

namespace {

// The listener logic's view of the engine's components.
inbound::ListenerApiState listener_state(const ApiStatePtr& state) {
  inbound::ListenerApiState out;
  out.inbound_manager = state->inbound_manager;
  // The lambdas capture their own copy of the pointer, so they stay callable without `state`.
  // Without a dispatcher both functions stay unset, and the same holds for the resolver's pair
  // below.
  if (auto dispatcher = state->dispatcher) {
    out.run_mode = [dispatcher] { return dispatcher->run_mode(); };
    out.set_run_mode = [dispatcher](config::RunMode mode) { dispatcher->set_run_mode(mode); };
  }
  if (auto resolver = state->resolver) {
    out.ipv6 = [resolver] { return resolver->ipv6(); };
    out.set_ipv6 = [resolver](bool on) { resolver->set_ipv6(on); };
  }
  out.general = state->general;
  out.dns_listen = state->dns_listen;
  return out;
}

asio::awaitable<HttpResponse> hello(RouteContext) {
  nlohmann::ordered_json body;
  body["hello"] = "vexo engine";
  co_return json_answer(http::status::ok, body);
}

asio::awaitable<HttpResponse> get_version(RouteContext) {
  nlohmann::ordered_json body;
  body["version"] = "0.10.2";
  body["meta"] = false;
  co_return json_answer(http::status::ok, body);
}

asio::awaitable<HttpResponse> get_memory(RouteContext) {
  nlohmann::ordered_json body;
  // A failed reading is reported as 0, not as an error.
  body["inuse"] = platform::resident_memory_bytes().value_or(0);
  body["oslimit"] = 0;
  co_return json_answer(http::status::ok, body);
}

asio::awaitable<HttpResponse> get_rules(RouteContext ctx) {
  // Starts as an explicit array so that an engine without a router, or without rules, answers
  // {"rules":[]} and not null.
  nlohmann::ordered_json rules = nlohmann::ordered_json::array();
  if (ctx.state->router) {
    for (const auto& rule : ctx.state->router->rule_list()) rules.push_back(rule->to_api_map());
  }
  nlohmann::ordered_json body;
  body["rules"] = std::move(rules);
  co_return json_answer(http::status::ok, body);
}

asio::awaitable<HttpResponse> get_configs(RouteContext ctx) {
  const ApiStatePtr state = ctx.state;
  if (!state->inbound_manager) co_return text_answer(http::status::internal_server_error, "no inbound manager");
  // A named local, so it lives in the coroutine frame until the awaited call has finished with it.
  const inbound::ListenerApiState listeners = listener_state(state);
  const nlohmann::ordered_json body = co_await inbound::get_configs(listeners);
  co_return json_answer(http::status::ok, body);
}

asio::awaitable<HttpResponse> patch_configs(RouteContext ctx) {
  const ApiStatePtr state = ctx.state;
  // Refusals come in a fixed order: an unreadable body first, then wrong members, then a missing
  // inbound manager. The request is applied after all three have passed.
  auto body = read_json_body(ctx.request);
  if (!body) co_return std::move(body.error());
  auto request = inbound::read_patch_config_request(*body);
  if (!request) co_return wrong_body_members(request.error());
  if (!state->inbound_manager) co_return text_answer(http::status::internal_server_error, "no inbound manager");
  const inbound::ListenerApiState listeners = listener_state(state);
  const inbound::ApiAnswer answer = co_await inbound::apply_listener_config(listeners, std::move(*request));
  // 202 is answered with an empty body. Other statuses keep the number and the text that
  // apply_listener_config gave, such as 400 with "invalid bind address: lan".
  if (answer.status == 202) co_return plain_answer(http::status::accepted, {});
  co_return text_answer(static_cast<http::status>(answer.status), answer.body);
}

// The optional text member `key` of the PUT body; the problem when it has
// another type.
std::expected<std::optional<std::string>, std::string> optional_text(const nlohmann::json& body, const char* key) {
  auto it = body.find(key);
  // A missing member and an explicit null both count as not given. A value such as 5 is an error
  // instead, which the caller answers as a wrong body member.
  if (it == body.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) return std::unexpected(fmt::format("`{}`: expected a text", key));
  return it->get<std::string>();
}

// Whether `file` lies below `folder`, by its name and, where it exists, by
// where its links lead.
bool inside_folder(const std::filesystem::path& folder, const std::filesystem::path& file) {
  // Compares whole path components, not characters: "/work/a.yaml" is below "/work", but
  // "/workshop/a.yaml" is not, since "workshop" differs from "work". The folder itself does not
  // count as below itself.
  auto below = [](const std::filesystem::path& base, const std::filesystem::path& path) {
    auto [end, ignored] = std::mismatch(base.begin(), base.end(), path.begin(), path.end());
    (void)ignored;
    return end == base.end() && path != base;
  };
  // Normalizing resolves ".." by text alone, so "/work/../start.yaml" becomes "/start.yaml" and is
  // refused before the disk is consulted.
  const std::filesystem::path base = folder.lexically_normal();
  const std::filesystem::path named = file.lexically_normal();
  if (base.empty() || !below(base, named)) return false;
  std::error_code ec;
  // Follows links in the part of the path that exists and keeps the rest as named, so a missing
  // file still gets a verdict. Both sides are resolved, because the folder may itself be reached
  // through a link. An error counts as outside.
  const std::filesystem::path real_base = std::filesystem::weakly_canonical(base, ec);
  if (ec) return false;
  const std::filesystem::path real = std::filesystem::weakly_canonical(named, ec);
  if (ec) return false;
  return below(real_base, real);
}

// Where a PUT reloads from, or the refusal.
std::expected<config::ConfigSource, HttpResponse> reload_source(const ApiState& state, std::optional<std::string> path,
                                                                std::optional<std::string> payload) {
  // A payload wins over a path, which is then not looked at. Presence decides, so an empty payload
  // is also taken as the text to load.
  if (payload) return config::ConfigText{std::move(*payload)};
  if (!path) return std::unexpected(text_answer(http::status::bad_request, "no path or payload provided"));
  std::filesystem::path file;
  // A blank path asks for the file the engine was started from. Trimming serves this test alone; a
  // path with other characters is used exactly as sent.
  if (encoding::trim_white_space(*path).empty()) {
    if (!state.config_file) {
      return std::unexpected(text_answer(http::status::bad_request,
                                         "no config file to reload: this instance was started from a configuration "
                                         "supplied in memory, so there is nothing on disk to re-read"));
    }
    file = *state.config_file;
  } else {
    file = std::filesystem::path(*path);
  }
  // The startup file passes through the same steps as a requested one: "start.yaml" is joined to
  // the working folder and must then lie inside it.
  if (file.is_relative()) file = state.working_dir / file;
  // A request may name only a file of the working folder, as every other
  // path the engine reads: never a file of another user's or of the system.
  if (!inside_folder(state.working_dir, file)) {
    return std::unexpected(
        text_answer(http::status::bad_request, fmt::format("config file {} is outside the working directory {}",
                                                           file.string(), state.working_dir.string())));
  }
  std::error_code ec;
  // Checked after the folder test, so a name outside the folder gets the same answer whether or
  // not the file exists. A failed lookup also reads as not found.
  if (!std::filesystem::exists(file, ec)) {
    return std::unexpected(
        text_answer(http::status::bad_request, fmt::format("config file {} not found", file.string())));
  }
  return config::ConfigFile{std::move(file)};
}

asio::awaitable<HttpResponse> update_configs(RouteContext ctx) {
  const ApiStatePtr state = ctx.state;
  // Read only so that a bad value is refused; the reload never forces.
  auto force = read_query_flag(ctx.query, "force");
  if (!force) co_return std::move(force.error());
  auto body = read_json_body(ctx.request);
  if (!body) co_return std::move(body.error());
  // optional_text would find no members in an array and report a missing path or payload, so other
  // JSON types are refused here as a wrong body.
  if (!body->is_object()) co_return wrong_body_members("expected a JSON object");
  auto path = optional_text(*body, "path");
  if (!path) co_return wrong_body_members(path.error());
  auto payload = optional_text(*body, "payload");
  if (!payload) co_return wrong_body_members(payload.error());

  // The source is settled before the reload function is looked for, so a bad path is answered with
  // 400 even where no reload is set.
  auto source = reload_source(*state, std::move(*path), std::move(*payload));
  if (!source) co_return std::move(source.error());
  if (!state->reload) co_return text_answer(http::status::internal_server_error, kReloadNotSignalled);
  auto reloading = state->reload(std::move(*source), force->value_or(false));
  const std::expected<void, std::string> outcome = co_await std::move(reloading);
  if (outcome) co_return plain_answer(http::status::no_content, {});
  // These two outcomes are recognised by their exact text and answered with 500. Other errors are
  // put down to the configuration and answered with 400, so the reload function must return the
  // constants unchanged.
  if (outcome.error() == kReloadNotSignalled || outcome.error() == kReloadNoOutcome) {
    co_return text_answer(http::status::internal_server_error, outcome.error());
  }
  co_return text_answer(http::status::bad_request, fmt::format("config was not applied: {}", outcome.error()));
}

}  // namespace

// A path may appear in several rows as long as the methods differ, as "/configs" does for GET, PUT
// and PATCH.
std::vector<Route> config_routes() {
  return {
      {{http::verb::get}, "/", hello, {}},
      {{http::verb::get}, "/version", get_version, {}},
      {{http::verb::get}, "/memory", get_memory, {}},
      {{http::verb::get}, "/rules", get_rules, {}},
      {{http::verb::get}, "/configs", get_configs, {}},
      {{http::verb::put}, "/configs", update_configs, {}},
      {{http::verb::patch}, "/configs", patch_configs, {}},
  };
}

}  // namespace vexo::engine::api
