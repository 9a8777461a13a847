/*
 * Serves three POST routes with JSON bodies: delay tests of proxies defined in the request itself,
 * a check whether a configured proxy can carry a download, and a wait for a WireGuard handshake.
 * Each handler reads the body, turns it into a typed request and only then starts work; a refusal
 * on the way is already a finished HTTP answer. The delay route measures on an isolated proxy
 * manager, while the other two first follow selectors and automatic groups down to one outbound. A
 * measurement that fails is still a 200 answer, with the reason in its body.
 */
#include "engine/app/api/handlers/vexo_routes.hpp"

#include "engine/app/api/request_readers.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <span>

#include "base/log/log.hpp"
#include "engine/app/api/records/controller_answers.hpp"
#include "engine/app/net/outbound_interface.hpp"
#include "engine/app/outbound/outbound_loader.hpp"
#include "engine/proxy/group/vexo_auto/auto_group.hpp"
#include "engine/proxy/wg/wireguard_outbound.hpp"
#include "engine/schema/outbound_definition.hpp"
#include "engine/schema/yaml_value.hpp"
#include "engine/stream/task_timeout.hpp"

namespace vexo::engine::api {
namespace {

namespace asio = boost::asio;
// The engine's download client (`http` is Beast here).
namespace dl = engine::http;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using stream::OutboundHandlerPtr;
// The bodies and answers of both routes are the controller's records.
namespace records = core::records;
using records::DetachedDelayRequest;
using records::DownloadAnswer;
using records::DownloadOutcome;
using records::DownloadRequest;

constexpr log::Logger kLog("vexo_engine::api::vexo");

// Most entries tested at the same time; a shorter list starts only as many workers as it has
// entries.
constexpr std::size_t kDelayTestsInFlight = 3;
// Size of one body read, and so a bound on how far a download check can read past the wanted
// count.
constexpr std::size_t kBodyPiece = 16 * 1024;
// Selector chains deeper than this use what the last pass reached.
constexpr int kSelectorPasses = 8;

// ------------------------------------------------------------ body reading

// A refusal of the body reader is its answer: the shared reader's (415,
// 400), or 422 for members of the wrong type or missing.
using BodyRefusal = HttpResponse;
template <typename T>
using BodyResult = std::expected<T, BodyRefusal>;

// A list or a bare value is valid JSON but gives 422 here, because the field readers look members
// up by key and need an object.
BodyResult<json> read_json_object(const HttpRequest& request) {
  auto body = read_json_body(request);
  if (!body) return std::unexpected(std::move(body.error()));
  if (!body->is_object()) {
    return std::unexpected(text_answer(http::status::unprocessable_entity, "the body is not a JSON object"));
  }
  return std::move(*body);
}

BodyRefusal wrong_member(std::string_view key, std::string_view form) {
  return text_answer(http::status::unprocessable_entity, fmt::format("\"{}\": expected {}", key, form));
}

// A member that may be absent (or null).
const json* member_of(const json& body, std::string_view key) {
  // A null value counts as absent. The returned pointer leads into body, which must outlive its
  // use.
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return nullptr;
  return &*it;
}

// Has three results: an error for a value of the wrong type, an empty optional for an absent or
// null member, and otherwise the text. An empty string counts as a text.
BodyResult<std::optional<std::string>> optional_text(const json& body, std::string_view key) {
  const json* value = member_of(body, key);
  if (value == nullptr) return std::optional<std::string>();
  if (!value->is_string()) return std::unexpected(wrong_member(key, "a text"));
  return std::optional<std::string>(value->get<std::string>());
}

// A missing member gets the same message as one of the wrong type, since both lack the text that
// is needed.
BodyResult<std::string> required_text(const json& body, std::string_view key) {
  auto value = optional_text(body, key);
  if (!value) return std::unexpected(value.error());
  if (!*value) return std::unexpected(wrong_member(key, "a text"));
  return std::move(**value);
}

template <typename T>
BodyResult<std::optional<T>> optional_unsigned(const json& body, std::string_view key) {
  const json* value = member_of(body, key);
  if (value == nullptr) return std::optional<T>();
  const auto form = fmt::format("an unsigned number up to {}", std::numeric_limits<T>::max());
  // The parser marks 5 as unsigned; the second half also admits a signed integer that is not
  // negative. -1 and 5.0 are both refused.
  if (!value->is_number_unsigned() && !(value->is_number_integer() && value->get<std::int64_t>() >= 0)) {
    return std::unexpected(wrong_member(key, form));
  }
  const auto number = value->get<std::uint64_t>();
  // The comparison is made in 64 bits before narrowing. For a 16-bit field 70000 is refused here,
  // where casting first would have turned it into 4464.
  if (number > std::numeric_limits<T>::max()) return std::unexpected(wrong_member(key, form));
  return std::optional<T>(static_cast<T>(number));
}

// Refuses an absent or null member but lets 0 through, so a caller for whom zero makes no sense
// has to check it separately.
template <typename T>
BodyResult<T> required_unsigned(const json& body, std::string_view key) {
  auto value = optional_unsigned<T>(body, key);
  if (!value) return std::unexpected(value.error());
  if (!*value)
    return std::unexpected(
        wrong_member(key, fmt::format("an unsigned number up to {}", std::numeric_limits<T>::max())));
  return **value;
}

HttpResponse no_proxy_manager() {
  return plain_answer(http::status::service_unavailable, "the engine has no proxy manager");
}

// ------------------------------------------------------------ "/vexo/delay"

BodyResult<DetachedDelayRequest> read_delay_request(const json& body) {
  // Fields are read in a fixed order and the first bad one ends the reading, so a body with
  // several mistakes is told about one of them. Only types and number ranges are checked here;
  // vexo_delay then passes the result to detached_delay_request_refusal.
  DetachedDelayRequest out;
  const json* proxies = member_of(body, "proxies");
  if (proxies == nullptr || !proxies->is_array()) return std::unexpected(wrong_member("proxies", "a list of objects"));
  // Entries are copied whole and not looked into, so a faulty definition becomes that entry's own
  // error later and does not refuse the entire request.
  for (const auto& entry : *proxies) {
    if (!entry.is_object()) return std::unexpected(wrong_member("proxies", "a list of objects"));
    out.proxies.push_back(entry);
  }
  auto url = required_text(body, "url");
  if (!url) return std::unexpected(url.error());
  out.url = std::move(*url);
  auto timeout = required_unsigned<std::uint16_t>(body, "timeout");
  if (!timeout) return std::unexpected(timeout.error());
  out.timeout = *timeout;
  auto samples = optional_unsigned<std::uint8_t>(body, "samples");
  if (!samples) return std::unexpected(samples.error());
  out.samples = *samples;
  return out;
}

// The delay in whole milliseconds, or why there is none.
using DelayOutcome = std::expected<std::uint64_t, std::string>;

// One definition: built through the protocols' factories, tested on the
// private manager, its session closed before it goes.
asio::awaitable<DelayOutcome> test_definition(proxy_manager::ProxyManager manager, const json& entry,
                                              const std::string& url, std::chrono::milliseconds limit,
                                              std::uint8_t samples) {
  // JSON is YAML: the definition goes through the configuration's own reader.
  auto yaml = schema::parse_yaml(entry.dump());
  if (!yaml) co_return std::unexpected("invalid proxy settings: " + yaml.error().message);
  auto definition = schema::parse_outbound_proxy(*yaml);
  if (!definition) co_return std::unexpected("invalid proxy settings: " + definition.error().text());
  // The loader takes a list, so it gets a span over the one definition. It reports no reason here:
  // an empty result is the only sign that the settings were refused.
  auto handlers = outbound::load_outbound_proxies(std::span(&*definition, 1));
  if (handlers.empty()) co_return std::unexpected(std::string("the core refused its settings"));
  OutboundHandlerPtr handler = handlers.front();
  // manager is this coroutine's own copy, but entry and url are references into the request held
  // by vexo_delay, which stays suspended until its workers have ended.
  auto result = co_await manager.url_test_sampled(handler, url, limit, samples);
  // Awaited before the result is looked at, so that a failed test closes its session too.
  co_await handler->notify_idle();
  if (!result) co_return std::unexpected(std::move(result.error()));
  // The cast drops the fraction: 12.9 ms is reported as 12, and anything under a millisecond as 0.
  co_return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(result->delay).count());
}

// Answers with one result for each entry, in the order of the request. An entry that cannot be
// built or tested carries an error text and leaves the others untouched.
asio::awaitable<HttpResponse> vexo_delay(RouteContext context) {
  auto body = read_json_object(context.request);
  if (!body) co_return std::move(body.error());
  auto request = read_delay_request(*body);
  if (!request) co_return std::move(request.error());
  if (auto refusal = records::detached_delay_request_refusal(*request)) {
    co_return plain_answer(http::status::bad_request, std::string(*refusal));
  }
  if (!context.state->proxy_manager) co_return no_proxy_manager();

  const auto& proxies = request->proxies;
  const std::uint8_t samples = std::clamp<std::uint8_t>(request->samples.value_or(1), 1, proxy_manager::kMaxSamples);
  const std::chrono::milliseconds limit(request->timeout);
  // Nothing measured here reaches the engine's shared records.
  const proxy_manager::ProxyManager detached = context.state->proxy_manager->isolated();

  // Three workers take the entries in order; each result lands in its
  // entry's slot, whatever the order of completion. All run on this
  // request's executor, so the shared cursor needs no lock.
  std::vector<std::optional<DelayOutcome>> outcomes(proxies.size());
  auto cursor = std::make_shared<std::size_t>(0);
  // The locals are captured by reference, and a running coroutine reaches them through this
  // closure. The closure must therefore stay alive until the last worker ends, which the wait for
  // all workers below ensures.
  auto worker = [&, cursor]() -> asio::awaitable<void> {
    while (*cursor < proxies.size()) {
      // The index is read and advanced with no suspension in between, so two workers cannot take
      // the same entry. With five entries the workers start on 0, 1 and 2, and the first to finish
      // takes 3.
      const std::size_t index = (*cursor)++;
      outcomes[index] = co_await test_definition(detached, proxies[index], request->url, limit, samples);
    }
  };
  auto ex = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(ex, worker(), asio::deferred));
  std::vector<Op> workers;
  for (std::size_t i = 0; i < std::min(kDelayTestsInFlight, proxies.size()); ++i) {
    // A deferred spawn only packages the coroutine; it begins to run when the parallel group is
    // launched by async_wait.
    workers.push_back(asio::co_spawn(ex, worker(), asio::deferred));
  }
  if (!workers.empty()) {
    // wait_for_all lets the remaining workers go on when one of them ends with an exception.
    // Returning earlier would destroy the slots they still write to.
    auto [order, failures] = co_await asio::experimental::make_parallel_group(std::move(workers))
                                 .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    (void)order;
    (void)failures;  // a test that threw leaves its slot empty
  }

  std::vector<records::DetachedDelayResult> results(proxies.size());
  for (std::size_t i = 0; i < proxies.size(); ++i) {
    // The name is looked up again in the raw entry so that even a definition that could not be
    // read is labelled. An absent name, or one that is not a text, leaves the record's default.
    const auto name = proxies[i].find("name");
    if (name != proxies[i].end() && name->is_string()) results[i].name = name->get<std::string>();
    auto& outcome = outcomes[i];
    // A slot has three states: a delay, an error text, or empty. It is empty when its test threw,
    // or when every worker had ended that way before reaching it.
    if (outcome && *outcome) {
      results[i].delay = **outcome;
    } else {
      results[i].error = outcome ? std::move(outcome->error()) : std::string("the test failed unexpectedly");
    }
  }
  co_return json_answer(http::status::ok, records::write_detached_delay_results(results));
}

// ------------------------------------------------------------ "/vexo/download"

BodyResult<DownloadRequest> read_download_request(const json& body) {
  DownloadRequest out;
  auto proxy = required_text(body, "proxy");
  if (!proxy) return std::unexpected(proxy.error());
  out.proxy = std::move(*proxy);
  auto url = required_text(body, "url");
  if (!url) return std::unexpected(url.error());
  out.url = std::move(*url);
  // The three required numbers share one type, so a loop fills them through pointers into out.
  // Each goes up to 4294967295, and 0 passes this step.
  for (auto [key, slot] : {std::pair{"bytes", &out.bytes}, {"stall_ms", &out.stall_ms}, {"total_ms", &out.total_ms}}) {
    auto value = required_unsigned<std::uint32_t>(body, key);
    if (!value) return std::unexpected(value.error());
    *slot = *value;
  }
  auto member = optional_text(body, "member");
  if (!member) return std::unexpected(member.error());
  out.member = std::move(*member);
  // When "pause" is absent or null, the record's default stays in place.
  if (const json* pause = member_of(body, "pause")) {
    if (!pause->is_boolean()) return std::unexpected(wrong_member("pause", "true or false"));
    out.pause = pause->get<bool>();
  }
  auto control = optional_text(body, "control_url");
  if (!control) return std::unexpected(control.error());
  out.control_url = std::move(*control);
  return out;
}

// Covers the results that do not show a cut: an unusable URL, an unknown proxy, a failed dial, a
// status outside 2xx. It never leads to a pause, because vexo_download records only the Cut
// outcome.
DownloadAnswer says_nothing(std::string error) {
  return DownloadAnswer{DownloadOutcome::SaysNothing, 0, {}, false, std::move(error)};
}

// body_bytes is what had arrived when the transfer broke off; it is 0 when not even the head came
// but the control URL answered.
DownloadAnswer cut(std::uint64_t body_bytes, std::string why) {
  return DownloadAnswer{DownloadOutcome::Cut, body_bytes, {}, false, std::move(why)};
}

// What a download URL comes to: where to dial and what to ask for.
struct ResourceUrl {
  std::string host;
  std::uint16_t port = 0;
  std::string path_and_query;
  bool tls = false;
};

// Lets through only absolute http and https URLs that name a host, and says in the error which URL
// failed and why. The callers send the original text as the request's URI, so what they need from
// here is the check and the host.
std::expected<ResourceUrl, std::string> parse_resource_url(const std::string& text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::unexpected(fmt::format("invalid url: {}: {}", text, parsed.error().message()));
  if (!parsed->has_authority() || parsed->host().empty())
    return std::unexpected(fmt::format("invalid url: {}: no host", text));
  std::string scheme(parsed->scheme());
  // Schemes ignore case while the comparison below does not, so "HTTPS" has to be lowered first.
  // Taking each character as unsigned char keeps it within the range tolower accepts.
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (scheme != "http" && scheme != "https") return std::unexpected(fmt::format("invalid url: {}: scheme", text));
  ResourceUrl out;
  out.tls = scheme == "https";
  out.host = parsed->host_type() == boost::urls::host_type::ipv6 ? parsed->host_ipv6_address().to_string()
                                                                 : std::string(parsed->host());
  out.port = parsed->has_port() && parsed->port_number() != 0 ? parsed->port_number() : (out.tls ? 443 : 80);
  out.path_and_query = parsed->encoded_path().empty() ? "/" : std::string(parsed->encoded_path());
  if (parsed->has_query()) out.path_and_query.append("?").append(std::string(parsed->encoded_query()));
  return out;
}

// The outbound a check goes through, or why there is none.
struct ResolvedOutbound {
  // auto_key and member are filled together or not at all, so a caller that has seen auto_key may
  // use member without another check.
  OutboundHandlerPtr handler;
  std::optional<std::string> auto_key;  // set when picked from the automatic group
  std::optional<std::string> member;
};

// Follows the current member of each selector until it meets an automatic group or an outbound of
// another kind. An automatic group yields the requested member, or its current one, together with
// the group's key; any other outbound is returned as it is. request.member matters only for an
// automatic group and is ignored elsewhere.
asio::awaitable<std::expected<ResolvedOutbound, std::string>> resolve_outbound(const outbound::OutboundManager& manager,
                                                                               const DownloadRequest& request) {
  OutboundHandlerPtr handler = manager.get_outbound(request.proxy);
  if (!handler) co_return std::unexpected(std::string("unknown proxy"));
  // The fixed number of passes also ends the walk if selectors lead back to each other.
  for (int pass = 0; pass < kSelectorPasses; ++pass) {
    if (auto key = handler->auto_group_key()) {
      const stream::ProxyGroup* group = handler->as_group();
      if (group == nullptr) co_return std::unexpected(std::string("the group lists no members"));
      OutboundHandlerPtr chosen;
      if (request.member) {
        auto members = co_await group->group_members();
        auto it = std::find_if(members.begin(), members.end(),
                               [&](const OutboundHandlerPtr& m) { return m->handler_name() == *request.member; });
        // A named member that is not in the group is an error. Falling back to the current one
        // would report on a proxy the caller did not ask about.
        if (it == members.end()) co_return std::unexpected(std::string("unknown member"));
        chosen = *it;
      } else {
        chosen = co_await group->current_member();
        if (!chosen) co_return std::unexpected(std::string("the group has no member to use"));
      }
      // The name is copied out first, because chosen is moved from in the next statement.
      std::string name(chosen->handler_name());
      co_return ResolvedOutbound{std::move(chosen), std::move(*key), std::move(name)};
    }
    const stream::ProxyGroup* group = handler->as_group();
    // Anything but a selector ends the walk, including groups of other types, which are then used
    // as outbounds themselves.
    if (handler->outbound_type() != stream::OutboundType::Selector || group == nullptr) break;
    OutboundHandlerPtr next = co_await group->current_member();
    if (!next) co_return std::unexpected(std::string("the selector picks nothing"));
    handler = std::move(next);
  }
  co_return ResolvedOutbound{std::move(handler), {}, {}};
}

// How the request for the head ended.
struct HeadResult {
  // Head means a response came, whatever its status. NoDial means time ran out while connecting,
  // and NoHead that it ran out after that, in the TLS handshake or the wait for the head. Failed
  // is any error other than a time-out. The difference matters to check_download, which asks the
  // control URL only after NoHead.
  enum class Kind { Head, Failed, NoDial, NoHead } kind = Kind::Failed;
  std::optional<dl::HttpResponse> response;
  std::string error;
};

// A moment already past gives zero, so the limits computed from it are never negative.
std::chrono::nanoseconds until(Clock::time_point end) {
  return std::max<std::chrono::nanoseconds>(end - Clock::now(), std::chrono::nanoseconds(0));
}

// Dials the URL's host through `handler` and asks for its first `bytes`
// bytes; the dial ends by `dial_end`, the TLS handshake and the response
// head each take at most `head_window` (and never past `deadline`).
asio::awaitable<HeadResult> request_head(const proxy_manager::ProxyManager& manager, const OutboundHandlerPtr& handler,
                                         const ResourceUrl& url, std::string uri, std::uint32_t bytes,
                                         Clock::time_point dial_end, std::chrono::nanoseconds head_window,
                                         Clock::time_point deadline) {
  session::Session session;
  session.network = session::Network::Tcp;
  session.so_mark = manager.routing_mark();
  session.iface = net::DEFAULT_OUTBOUND_INTERFACE.load();

  dl::HttpRequest request;
  request.uri = std::move(uri);
  // The end of a byte range is inclusive: for 65536 bytes the header reads "bytes=0-65535". bytes
  // must be at least 1, since 0 minus 1 would wrap around to 4294967295.
  request.headers = {{"Host", url.host},
                     {"Range", fmt::format("bytes=0-{}", bytes - 1)},
                     {"User-Agent", "Mozilla/5.0"},
                     {"Connection", "close"}};
  dl::RequestTiming timing;
  dl::ThroughOptions options;
  options.connect_limit = until(dial_end);
  options.response_limit = std::min(head_window, until(deadline));
  // The client notes the phase it has reached here. A time-out looks the same in every phase, so
  // without this note a dial that hung could not be told from a server that stayed silent.
  options.timing = &timing;
  auto response = co_await dl::http_request_through(*manager.download_client(), handler, std::move(session),
                                                    std::move(request), options);
  HeadResult out;
  if (response) {
    out.kind = HeadResult::Kind::Head;
    out.response.emplace(std::move(*response));
    co_return out;
  }
  const bool timed_out = response.error().kind() == session::IoErrorKind::TimedOut;
  using Phase = dl::RequestTiming::Phase;
  switch (timing.phase) {
    case Phase::Connect:
      out.kind = timed_out ? HeadResult::Kind::NoDial : HeadResult::Kind::Failed;
      out.error = response.error().message();
      break;
    // The connection was already made in this phase, so running out of time counts as NoHead, the
    // same as waiting in vain for the response.
    case Phase::Tls:
      out.kind = timed_out ? HeadResult::Kind::NoHead : HeadResult::Kind::Failed;
      out.error = response.error().message();
      break;
    case Phase::Response:
      out.kind = timed_out ? HeadResult::Kind::NoHead : HeadResult::Kind::Failed;
      out.error = "request: " + response.error().message();
      break;
  }
  co_return out;
}

// The control URL through the same outbound, within one stall window: a
// head with any status means the path works.
asio::awaitable<DownloadAnswer> ask_control(const proxy_manager::ProxyManager& manager,
                                            const OutboundHandlerPtr& handler, const std::string& control_url,
                                            std::chrono::milliseconds stall) {
  auto url = parse_resource_url(control_url);
  if (!url) co_return says_nothing("no status, and the control failed: " + url.error());
  // One moment bounds the dial, the TLS handshake and the head together. The window starts now and
  // is not held to the request's total time, so a check that ends here can last up to one stall
  // window longer than total_ms.
  const auto end = Clock::now() + stall;
  auto head = co_await request_head(manager, handler, *url, control_url, 1, end, stall, end);
  switch (head.kind) {
    // The same outbound reached the control but got no head from the tested URL, so the silence
    // belongs to that URL and counts as a cut with no body bytes.
    case HeadResult::Kind::Head:
      co_return cut(0, "no status; the control answered");
    case HeadResult::Kind::Failed:
      co_return says_nothing("no status, and the control failed: " + head.error);
    case HeadResult::Kind::NoDial:
    case HeadResult::Kind::NoHead:
      break;
  }
  co_return says_nothing("no status, nor from the control");
}

// Reads the body until `bytes` arrived, it ends, fails or stalls, or the
// overall deadline passes.
asio::awaitable<DownloadAnswer> read_body(std::shared_ptr<dl::HttpResponse> response, std::uint32_t bytes,
                                          std::chrono::milliseconds stall, Clock::time_point deadline) {
  // Shared with each read's task, which a stall leaves behind.
  auto buffer = std::make_shared<std::vector<std::uint8_t>>(kBodyPiece);
  std::uint64_t counted = 0;
  for (;;) {
    std::function<asio::awaitable<session::IoResult<std::size_t>>()> read =
        [response, buffer]() -> asio::awaitable<session::IoResult<std::size_t>> {
      co_return co_await response->read_some(*buffer);
    };
    // Each read gets a new stall window, shortened by what is left of the total time: with a stall
    // of 5000 ms and 2000 ms left, the read may take 2000 ms.
    auto got = co_await stream::with_timeout(std::move(read),
                                             std::min<std::chrono::nanoseconds>(stall, until(deadline)));
    if (!got) {
      // The time-out may come from either limit. Once the deadline has passed the download was too
      // slow overall; before it, no data came for a full stall window.
      if (Clock::now() >= deadline) co_return DownloadAnswer{DownloadOutcome::Slow, counted, {}, false, {}};
      co_return cut(counted, "the body stalled");
    }
    // The outer result tells whether the read ended in time, the inner one whether it worked.
    if (!*got) co_return cut(counted, got->error().message());
    // A read of zero bytes is the end of the body. The URL must therefore offer at least `bytes`
    // bytes, or a complete but shorter resource is reported as a cut.
    if (**got == 0) co_return cut(counted, "the body ended short");
    counted += **got;
    // The wanted count is reported, not the one read, because the last read can go past it: with
    // 20000 wanted, two full pieces make 32768.
    if (counted >= bytes) co_return DownloadAnswer{DownloadOutcome::Passed, bytes, {}, false, {}};
  }
}

asio::awaitable<DownloadAnswer> check_download(const proxy_manager::ProxyManager& manager,
                                               const OutboundHandlerPtr& handler, const DownloadRequest& request) {
  const auto start = Clock::now();
  const std::chrono::milliseconds stall(request.stall_ms);
  // The total time covers the dial, the head and the body.
  const auto deadline = start + std::chrono::milliseconds(request.total_ms);
  auto url = parse_resource_url(request.url);
  if (!url) co_return says_nothing(url.error());
  auto head = co_await request_head(manager, handler, *url, request.url, request.bytes,
                                    std::min(start + stall, deadline), stall, deadline);
  switch (head.kind) {
    case HeadResult::Kind::NoDial:
      co_return says_nothing("no dial");
    case HeadResult::Kind::Failed:
      co_return says_nothing(std::move(head.error));
    // Without a control URL there is nothing to compare the silence with, so it cannot be called a
    // cut.
    case HeadResult::Kind::NoHead:
      if (!request.control_url) co_return says_nothing("no status");
      co_return co_await ask_control(manager, handler, *request.control_url, stall);
    case HeadResult::Kind::Head:
      break;
  }
  const unsigned status = head.response->status();
  // Any 2xx will do, so a server that ignores the range and sends 200 passes as well as one that
  // sends 206. A status such as 302 or 404 comes from a working exchange but offers no body worth
  // measuring.
  if (status < 200 || status > 299) co_return says_nothing(fmt::format("HTTP {}", status));
  auto response = std::make_shared<dl::HttpResponse>(std::move(*head.response));
  co_return co_await read_body(std::move(response), request.bytes, stall, deadline);
}

// The host a cut is counted against; empty when the URL names none.
std::string url_host(const std::string& text) {
  auto parsed = boost::urls::parse_uri(text);
  return parsed ? std::string(parsed->host()) : std::string();
}

asio::awaitable<HttpResponse> vexo_download(RouteContext context) {
  auto body = read_json_object(context.request);
  if (!body) co_return std::move(body.error());
  auto request = read_download_request(*body);
  if (!request) co_return std::move(request.error());
  if (auto refusal = records::download_request_refusal(*request)) {
    co_return plain_answer(http::status::bad_request, std::string(*refusal));
  }
  // Holding its own pointer keeps the state alive across the waits below.
  const ApiStatePtr state = context.state;
  if (!state->proxy_manager) co_return no_proxy_manager();

  auto resolved = co_await resolve_outbound(*state->outbound_manager, *request);
  if (!resolved) {
    // An unknown proxy or member is reported as an outcome inside a 200 answer, whereas the
    // handshake route gives 404 for the same failure.
    co_return json_answer(http::status::ok, records::write_download_answer(says_nothing(std::move(resolved.error()))));
  }
  DownloadAnswer answer = co_await check_download(*state->proxy_manager, resolved->handler, *request);
  answer.member = resolved->member;
  // A check is recorded only when the member came from an automatic group, the outcome is a cut
  // and the request asked for a pause. The returned value tells the client whether the member was
  // paused.
  if (resolved->auto_key && answer.outcome == DownloadOutcome::Cut && request->pause) {
    answer.paused = proxy::group::vexo_auto::record_download_check(*resolved->auto_key, *resolved->member,
                                                                   url_host(request->url));
  }
  kLog.debug("download check", {{"proxy", request->proxy},
                                {"outcome", std::string(records::download_outcome_name(answer.outcome))},
                                {"body_bytes", static_cast<std::int64_t>(answer.body_bytes)}});
  co_return json_answer(http::status::ok, records::write_download_answer(answer));
}

// ------------------------------------------------------------ "/vexo/handshake"

BodyResult<records::HandshakeRequest> read_handshake_request(const json& body) {
  records::HandshakeRequest out;
  auto proxy = required_text(body, "proxy");
  if (!proxy) return std::unexpected(proxy.error());
  out.proxy = std::move(*proxy);
  auto timeout = required_unsigned<std::uint32_t>(body, "timeout_ms");
  if (!timeout) return std::unexpected(timeout.error());
  // required_unsigned accepts 0, so a wait with no time in it is refused separately, with the same
  // 422 as a wrong type.
  if (*timeout == 0) return std::unexpected(wrong_member("timeout_ms", "a number of milliseconds above 0"));
  out.timeout_ms = *timeout;
  return out;
}

// Finds the outbound the way a download does, then waits for its handshake if it is a WireGuard
// one. For any other kind it answers at once with the record's defaults.
asio::awaitable<HttpResponse> vexo_handshake(RouteContext context) {
  auto body = read_json_object(context.request);
  if (!body) co_return std::move(body.error());
  auto request = read_handshake_request(*body);
  if (!request) co_return std::move(request.error());
  const ApiStatePtr state = context.state;
  if (!state->proxy_manager || !state->resolver) co_return no_proxy_manager();

  // Only the proxy's name is filled in. With no member set, an automatic group resolves to its
  // current member.
  DownloadRequest by_name;
  by_name.proxy = request->proxy;
  auto resolved = co_await resolve_outbound(*state->outbound_manager, by_name);
  if (!resolved) co_return plain_answer(http::status::not_found, std::move(resolved.error()));
  records::HandshakeAnswer answer;
  // The raw pointer stays valid during the wait because resolved still owns the handler.
  const auto* wireguard = dynamic_cast<const proxy::wg::WireguardOutbound*>(resolved->handler.get());
  if (wireguard != nullptr) {
    answer.wireguard = true;
    session::Session session;
    session.network = session::Network::Tcp;
    session.so_mark = state->proxy_manager->routing_mark();
    session.iface = net::DEFAULT_OUTBOUND_INTERFACE.load();
    auto waiting = wireguard->await_handshake(session, state->resolver, std::chrono::milliseconds(request->timeout_ms));
    auto done = co_await std::move(waiting);
    // A wait that fails is still a 200 answer: timed_out tells a handshake that did not come in
    // time from other errors, and the text gives the detail.
    if (!done) {
      answer.timed_out = done.error().kind() == session::IoErrorKind::TimedOut;
      answer.error = done.error().display();
    }
    kLog.debug(done ? "handshake wait: done" : "handshake wait: none came", {{"proxy", request->proxy}});
  }
  co_return json_answer(http::status::ok, records::write_handshake_answer(answer));
}

}  // namespace

// The proxies come in the body and not in the path, so the handlers are registered directly, and
// each does its own reading and lookup.
std::vector<Route> vexo_routes() {
  return {
      Route{{http::verb::post}, "/vexo/delay", vexo_delay, {}},
      Route{{http::verb::post}, "/vexo/download", vexo_download, {}},
      Route{{http::verb::post}, "/vexo/handshake", vexo_handshake, {}},
  };
}

}  // namespace vexo::engine::api
