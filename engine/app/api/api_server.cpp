/*
 * Serves the control API over a local pipe, along with the dashboard folder under "/ui".
 * ApiRunner::run starts one listener task, which spawns a coroutine per connection; that coroutine
 * reads requests one after another and answers them from the dashboard, a plain handler or a
 * WebSocket stream. The connections read their configuration through one ServerCell, which
 * ApiRunner::replace swaps while the listener goes on. The runner's token ends the listener and
 * the streams, and join waits for the listener task.
 */
#include "engine/app/api/api_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <utility>

#include "base/encoding/text.hpp"
#include "engine/app/api/api_router.hpp"
#include "engine/app/api/records/controller_secret.hpp"
#include "engine/app/api/ws_sink.hpp"
#include "engine/config/external_ui.hpp"
#include "engine/stream/socket_helpers.hpp"
#include "engine/stream/strand.hpp"
#include "platform/files.hpp"
#include "platform/local_pipe.hpp"

namespace vexo::engine::api {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace fs = std::filesystem;
using local = asio::local::stream_protocol;

// A target of its own, apart from the Core API's "vexo_wg_core::api", so that
// the log filter can hold back the per-request lines of the pipe.
constexpr log::Logger kLog("vexo_engine::api::pipe");
// Dashboard files are small; a larger file in the folder is not served.
constexpr std::uint64_t kMaxStaticFile = 64 * 1024 * 1024;

// What every connection of one server shares.
struct ServerShared {
  // Matches point into this router, so whoever uses a match must hold the ServerShared for as
  // long.
  Router router;
  std::string secret;
  ApiStatePtr state;
  // None when no folder is configured or it was refused; "/ui" is then looked up in the route
  // table like any other path.
  std::optional<fs::path> ui_folder;
  std::string pipe_path;
  // The runner's token: WebSocket streams end with it.
  inbound::StopSignal stop;
};

}  // namespace

// What the connections serve: replaced whole when a reload keeps the
// server, each request taking the one in force when it was read.
struct ServerCell {
  explicit ServerCell(std::shared_ptr<const ServerShared> first) : current_(std::move(first)) {}
  // Hands out a counted reference, so a request keeps its configuration alive to its end even if
  // replace runs meanwhile. The lock covers only the copy of the pointer.
  std::shared_ptr<const ServerShared> current() const {
    std::lock_guard lock(mutex_);
    return current_;
  }
  // Returns the previous configuration so that the caller can end the streams still running on it.
  std::shared_ptr<const ServerShared> replace(std::shared_ptr<const ServerShared> next) {
    std::lock_guard lock(mutex_);
    return std::exchange(current_, std::move(next));
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const ServerShared> current_;
};

namespace {

HttpResponse empty_answer(http::status status) { return plain_answer(status, ""); }

// Goes by the last extension only, in any letter case: "app.js.map" counts as ".map" and is sent
// as JSON. An unknown or absent extension gives the generic binary type.
std::string_view content_type_of(const fs::path& file) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".wasm", "application/wasm"},
      {".webmanifest", "application/manifest+json"},
  };
  std::string ext = encoding::ascii_lower(file.extension().string());
  for (const auto& [known, type] : kTypes) {
    if (ext == known) return type;
  }
  return "application/octet-stream";
}

// A file of the dashboard folder for the part of the path below "/ui/".
// Only regular files inside the folder: no "..", no link that leads out.
HttpResponse static_file(const fs::path& folder, std::string_view below) {
  // Decoded before it is split, unlike a route's path, so that "%2e%2e" and "%2F" are seen by the
  // checks below as ".." and '/'.
  std::string relative = percent_decode(below);
  fs::path file = folder;
  std::string_view rest = relative;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    // Empty parts come from doubled or trailing slashes and add nothing to the path: "a//b" and
    // "a/./b" both lead to "a/b".
    if (part.empty() || part == ".") continue;
    if (part == ".." || part.find('\\') != std::string_view::npos || part.find('\0') != std::string_view::npos) {
      return empty_answer(http::status::not_found);
    }
    file /= std::string(part);
  }
  std::error_code ec;
  // "/ui/" itself has nothing below it, so file is still the folder here and its index.html is
  // served.
  if (fs::is_directory(file, ec)) file /= "index.html";
  // Both sides are resolved, since the folder may itself lie behind a link; comparing a resolved
  // file with an unresolved folder would then refuse every file. A file that does not exist fails
  // the second call and gives 404.
  fs::path base = fs::canonical(folder, ec);
  if (ec) return empty_answer(http::status::not_found);
  fs::path real = fs::canonical(file, ec);
  if (ec) return empty_answer(http::status::not_found);
  // The paths are compared component by component, not as text: with the base "/srv/ui", the file
  // "/srv/ui2/x" stops at "ui" against "ui2" and is refused, though its text starts with the base.
  // Reaching the end of base means that the file lies inside.
  auto [end, ignored] = std::mismatch(base.begin(), base.end(), real.begin(), real.end());
  (void)ignored;
  if (end != base.end()) return empty_answer(http::status::not_found);
  auto bytes = platform::read_regular_text(real, kMaxStaticFile);
  if (!bytes) return empty_answer(http::status::not_found);
  HttpResponse answer = plain_answer(http::status::ok, std::move(*bytes));
  // Taken from the resolved file, so a link gets the type of what it points to, not of its own
  // name.
  answer.set(http::field::content_type, content_type_of(real));
  return answer;
}

HttpResponse unauthorized() { return plain_answer(http::status::unauthorized, "unauthorized"); }

bool authenticated(const ServerShared& server, const HttpRequest& request, std::string_view query) {
  if (server.secret.empty()) {
    kLog.error(
        "control API has an empty secret; refusing every request. This is a bug: the listener should not have "
        "started.");
    return false;
  }
  return check_bearer_secret(request, query, server.secret);
}

// "/ui" and below; none for any other path.
std::optional<HttpResponse> ui_answer(const ServerShared& server, const HttpRequest& request, std::string_view path,
                                      std::string_view query) {
  // The slash in the prefix matters: "/uix" is not a dashboard path and goes on to the route
  // table.
  if (!server.ui_folder || !(path == "/ui" || path.starts_with("/ui/"))) return std::nullopt;
  // Asked before the method and before the disk is touched, so that without the secret every
  // dashboard path gives the same 401.
  if (!authenticated(server, request, query)) return unauthorized();
  if (request.method() != http::verb::get && request.method() != http::verb::head) {
    return empty_answer(http::status::method_not_allowed);
  }
  // Sent on to the form with a slash, because a browser resolves the page's relative links against
  // the last '/': "app.js" on "/ui" would become "/app.js".
  if (path == "/ui") {
    HttpResponse answer = empty_answer(http::status::see_other);
    answer.set(http::field::location, "/ui/");
    return answer;
  }
  // Drops the four characters of "/ui/"; the rest may be empty.
  return static_file(*server.ui_folder, path.substr(4));
}

// The traced part: the handler behind the content-type rewrite.
asio::awaitable<HttpResponse> traced_call(const Route& route, HttpRequest& request, const RouteParams& params,
                                          const ServerShared& server, std::string_view query) {
  // Made once and used for all log lines below, since the raw target can carry the token in its
  // query.
  std::string target = redacted_target(request.target());
  kLog.debug("request", {{"method", std::string(request.method_string())}, {"target", target}});
  auto started = std::chrono::steady_clock::now();
  fix_json_content_type(request);
  HttpResponse answer;
  // A route that only streams has no plain handler; a request without the upgrade ends here with
  // 400.
  if (!route.http) {
    answer = plain_answer(http::status::bad_request, "expected a WebSocket upgrade");
  } else {
    // A handler's exception becomes a 500 answer, so the connection can go on to its next request.
    // Let through, it would end the whole connection coroutine without an answer.
    try {
      answer = co_await route.http(RouteContext{request, params, server.state, query});
    } catch (const std::exception& e) {
      kLog.error("handler failed", {{"target", target}, {"error", e.what()}});
      answer = empty_answer(http::status::internal_server_error);
    }
  }
  auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
  auto status = static_cast<unsigned>(answer.result_int());
  if (status >= 500) {
    kLog.error("response failed", {{"status", status}, {"target", target}});
  } else {
    kLog.debug("response", {{"status", status}, {"latency_us", static_cast<std::int64_t>(took.count())}});
  }
  co_return answer;
}

// Beast compares the upgrade value without regard to letter case, while the token query is read
// only for exactly "websocket". A client that sends "WebSocket" can therefore upgrade, but must
// show the secret in its authorization header.
bool wants_upgrade(const HttpRequest& request) { return beast::websocket::is_upgrade(request); }

// For refusals after which the stream cannot be read further, as the end of the bad request is not
// known. A failed write is ignored, because the connection ends either way.
asio::awaitable<void> write_and_close(local::socket& socket, HttpResponse answer) {
  answer.keep_alive(false);
  answer.prepare_payload();
  auto [ec, n] = co_await http::async_write(socket, answer, asio::as_tuple(asio::use_awaitable));
  (void)n;
  boost::system::error_code ignored;
  socket.shutdown(local::socket::shutdown_send, ignored);
  (void)ec;
}

// Takes its arguments by value because the RouteContext given to the handler only refers to them
// and must hold for the whole stream. The server handle also keeps match.route valid if the
// configuration is replaced meanwhile.
asio::awaitable<void> serve_websocket(local::socket socket, HttpRequest request, RouteMatch match,
                                      std::shared_ptr<const ServerShared> server, std::string query) {
  // The child of this configuration's signal lets replace end the stream as well as the runner's
  // shutdown.
  auto sink = std::make_shared<ServerWsSink>(std::move(socket), server->stop.child());
  if (!co_await sink->accept(request)) co_return;
  sink->start();
  kLog.debug("websocket", {{"target", redacted_target(request.target())}});
  try {
    co_await match.route->ws(RouteContext{request, match.params, server->state, query}, sink);
  } catch (const std::exception& e) {
    kLog.error("stream handler failed", {{"error", e.what()}});
  }
  // Reached after a normal return and after an exception alike, so the sink is finished in both
  // cases.
  sink->finish();
}

// A request that cannot be read as HTTP (a repeated Content-Length, a bad
// head) rather than a client that went away or a socket error.
bool malformed_request(const boost::system::error_code& ec) {
  // Comparing categories tells parser errors from socket errors: a bad method is an HTTP error and
  // gets a 400, while a connection reset belongs to another category and gets no answer. The two
  // exceptions are HTTP errors too, but mean that the client has closed.
  return ec.category() == http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

asio::awaitable<void> serve_connection(local::socket socket, std::shared_ptr<const ServerCell> cell) {
  // Kept across requests: one read may bring in the start of the next request, which would be lost
  // with a buffer made anew in each round.
  beast::flat_buffer buffer;
  // Closes the socket when a request is not read whole in time, so that
  // clients that send half a head (or nothing) cannot hold connections.
  auto deadline = std::make_shared<asio::steady_timer>(socket.get_executor());
  auto expired = std::make_shared<bool>(false);
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kMaxRequestHead);
    parser.body_limit(kMaxRequestBody);
    // Set anew for each request, so it also bounds how long a kept-alive connection may sit idle.
    // It covers reading only and is cancelled before the handler runs, however long that takes.
    deadline->expires_after(kRequestReadDeadline);
    deadline->async_wait([deadline, expired, &socket](const boost::system::error_code& wait) {
      if (wait) return;
      *expired = true;
      boost::system::error_code ignored;
      socket.cancel(ignored);
    });
    auto [ec, n] = co_await http::async_read(socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
    (void)n;
    deadline->cancel();
    // Looked at before ec, since the cancelled read comes back with an error of its own that would
    // hide the reason.
    if (*expired) {
      kLog.debug("closing a connection whose request did not arrive in time");
      co_return;
    }
    // The two limits are HTTP errors as well, so they must be tested before malformed_request,
    // which would turn the 431 and 413 into a 400.
    if (ec == http::error::header_limit) {
      co_await write_and_close(socket, empty_answer(http::status::request_header_fields_too_large));
      co_return;
    }
    if (ec == http::error::body_limit) {
      co_await write_and_close(socket, empty_answer(http::status::payload_too_large));
      co_return;
    }
    if (ec && malformed_request(ec)) {
      co_await write_and_close(socket, empty_answer(http::status::bad_request));
      co_return;
    }
    // What is left is a client that closed, within a request or between two, or a failed socket;
    // there is nobody to answer.
    if (ec) co_return;
    HttpRequest request = parser.release();
    // Taken after the read, so a connection that sat idle during a reload serves its next request
    // with the new configuration. The handle is held to the end of the request.
    const std::shared_ptr<const ServerShared> server = cell->current();
    // The parser takes repeated equal lengths as one; a smuggling peer
    // counts on just that, so any repetition is refused.
    if (request.count(http::field::content_length) > 1) {
      co_await write_and_close(socket, empty_answer(http::status::bad_request));
      co_return;
    }
    const bool keep_alive = request.keep_alive();
    auto [path, query_view] = split_target(request.target());
    // The view points into request, which the WebSocket branch moves away, so the query gets a
    // string of its own.
    std::string query(query_view);

    HttpResponse answer;
    // The order decides the status. An unknown path gives 404 with or without the secret; a known
    // path with a wrong method gives 401 without the secret and 405 only with it. With a dashboard
    // folder set, "/ui" paths never reach the route table.
    if (auto ui = ui_answer(*server, request, path, query)) {
      answer = std::move(*ui);
    } else if (auto match = server->router.match(request.method(), path); !match) {
      answer = empty_answer(http::status::not_found);
    } else if (!authenticated(*server, request, query)) {
      answer = unauthorized();
    } else if (!match->method_allowed) {
      answer = empty_answer(http::status::method_not_allowed);
    } else if (match->route->ws && wants_upgrade(request)) {
      std::optional<HttpResponse> refusal;
      if (match->route->ws_refusal) {
        refusal = match->route->ws_refusal(RouteContext{request, match->params, server->state, query});
      }
      if (!refusal) {
        // The socket goes with the stream and cannot be read here again, so this connection's loop
        // ends with it.
        co_await serve_websocket(std::move(socket), std::move(request), std::move(*match), server, std::move(query));
        co_return;
      }
      answer = std::move(*refusal);
    } else {
      answer = co_await traced_call(*match->route, request, match->params, *server, query);
    }
    // Set from the request, over whatever the handler chose, because the loop below goes by the
    // same value.
    answer.keep_alive(keep_alive);
    answer.prepare_payload();
    auto [wec, wn] = co_await http::async_write(socket, answer, asio::as_tuple(asio::use_awaitable));
    (void)wn;
    if (wec || !keep_alive) {
      boost::system::error_code ignored;
      socket.shutdown(local::socket::shutdown_send, ignored);
      co_return;
    }
  }
}

// What the server task and its stop watcher share: the watcher closes the
// acceptor and cancels the wait when the token fires.
struct ServerRun {
  explicit ServerRun(const asio::any_io_executor& executor) : acceptor(executor), timer(executor) {}
  local::acceptor acceptor;
  asio::steady_timer timer;
};

// Closing the acceptor makes a pending accept complete with an error, and cancelling the timer
// ends a pending pause, so the server task wakes in either state and sees the signal.
asio::awaitable<void> stop_on(inbound::StopSignal signal, std::shared_ptr<ServerRun> run) {
  co_await signal.wait();
  boost::system::error_code ignored;
  run->acceptor.close(ignored);
  run->timer.cancel();
}

// False when the token fired during the wait.
asio::awaitable<bool> sleep_for(ServerRun& run, std::chrono::milliseconds delay, const inbound::StopSignal& stop) {
  // Tested before the wait starts: the watcher's cancel reaches only a wait already pending, so
  // after an earlier stop the full delay would be slept through.
  if (stop.is_cancelled()) co_return false;
  run.timer.expires_after(delay);
  // The error is not needed; whether the wait ran out or was cut short, the token decides the
  // result.
  auto [ec] = co_await run.timer.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)ec;
  co_return !stop.is_cancelled();
}

// The endpoint, created again and again until it exists or the token fires.
asio::awaitable<std::unique_ptr<platform::PipeListener>> create_with_retries(const std::string& pipe_path,
                                                                             ServerRun& run,
                                                                             const inbound::StopSignal& stop) {
  std::uint32_t attempt = 0;
  for (;;) {
    if (stop.is_cancelled()) co_return nullptr;
    auto listener = platform::local_pipes()->create(pipe_path);
    if (listener) co_return std::move(*listener);
    // Counted before it is used: the first failure is attempt 1 and waits 200 ms. An attempt of 0
    // would be logged at the error level and give no delay.
    ++attempt;
    auto line = pipe_retry_line(attempt, listener.error().message());
    if (line.level == log::Level::Error) {
      kLog.error(line.text);
    } else {
      kLog.warn(line.text);
    }
    if (!co_await sleep_for(run, pipe_retry_delay(attempt), stop)) co_return nullptr;
  }
}

asio::awaitable<void> serve_named_pipe(std::shared_ptr<const ServerCell> cell, std::string pipe_path,
                                       std::shared_ptr<ServerRun> run, inbound::StopSignal stop) {
  kLog.info("Starting API server on NamedPipe {}", pipe_path);
  auto listener = co_await create_with_retries(pipe_path, *run, stop);
  if (!listener) co_return;
  boost::system::error_code ec;
  // release gives up the listener's handle, which the acceptor then owns and closes.
  run->acceptor.assign(local(), listener->release(), ec);
  if (ec) {
    kLog.error("NamedPipe API server error: {}", ec.message());
    kLog.error("API server failed to start, error: {}", ec.message());
    co_return;
  }
  auto executor = co_await asio::this_coro::executor;
  while (!stop.is_cancelled()) {
    // The accepted socket gets an executor of its own from new_strand; the connection's coroutine
    // and its read deadline both run there.
    auto [aec, socket] = co_await run->acceptor.async_accept(stream::new_strand(executor),
                                                             asio::as_tuple(asio::use_awaitable));
    // Asked before aec, because the watcher's close also shows up as an accept error and is not a
    // failed connection.
    if (stop.is_cancelled()) break;
    if (!aec && stream::in_descriptor_reserve(socket.native_handle())) {
      boost::system::error_code ignored;
      // Given up at once and treated as an accept error, so that the loop pauses before it takes
      // another connection.
      socket.close(ignored);
      aec = asio::error::no_descriptors;
    }
    if (aec) {
      kLog.warn("Failed to connect named pipe: {}. Retrying...", aec.message());
      // Without the pause an error that comes back immediately would make this loop spin and flood
      // the log.
      if (!co_await sleep_for(*run, std::chrono::milliseconds(100), stop)) break;
      continue;
    }
    if (!platform::local_pipes()->peer_allowed(socket.native_handle())) {
      kLog.warn("refused a client of another user on NamedPipe {}", pipe_path);
      // The refused socket is closed as it goes out of scope at the end of this round.
      continue;
    }
    kLog.info("Client connected to NamedPipe {}", pipe_path);
    // Read out first, because the arguments of a call are evaluated in no fixed order and one of
    // them moves the socket away.
    auto connection_executor = socket.get_executor();
    asio::co_spawn(connection_executor, serve_connection(std::move(socket), cell), asio::detached);
  }
  kLog.info("API server closed");
}

// What one configuration's requests are served with; its own stop signal
// (a child of the runner's token) ends its WebSocket streams.
std::shared_ptr<const ServerShared> make_server(const ApiSettings& settings, std::string secret, ApiStatePtr state,
                                                std::vector<Route> routes, const inbound::StopSignal& token) {
  // state is copied here, not moved, since the working folder is still read from it below.
  auto server = std::make_shared<ServerShared>(ServerShared{Router(std::move(routes)),
                                                            std::move(secret),
                                                            state,
                                                            {},
                                                            settings.external_controller_ipc.value_or(""),
                                                            token.child()});
  if (settings.external_ui) {
    fs::path working_dir = state ? state->working_dir : fs::path();
    auto folder = config::resolve_external_ui(working_dir, *settings.external_ui);
    // A refused folder costs only the dashboard; the routes are served all the same.
    if (folder) {
      server->ui_folder = std::move(*folder);
    } else {
      kLog.warn("refusing to serve /ui: {}", folder.error().display());
    }
  }
  return server;
}

// Fires done on both ways out, with no listener configured and after the server has ended; join
// would wait forever on a path that left it out. A TCP address in the settings leads only to a
// warning.
asio::awaitable<void> run_api_server(ApiSettings settings, std::shared_ptr<const ServerCell> cell,
                                     inbound::StopSignal token, inbound::StopSignal done) {
  if (settings.external_controller) {
    kLog.warn(
        "this build has no TCP control listener (feature `controller-tcp` is off); the control plane is IPC-only");
  }
  if (!settings.external_controller_ipc) {
    kLog.info("API server: no listener configured, skipping");
    done.cancel();
    co_return;
  }
  const std::string pipe_path = settings.external_controller_ipc.value_or("");
  kLog.debug("API server is running on IPC {}", pipe_path);
  auto executor = co_await asio::this_coro::executor;
  auto run = std::make_shared<ServerRun>(executor);
  // Ends the watcher too when the server ends on its own.
  inbound::StopSignal stop = token.child();
  asio::co_spawn(executor, stop_on(stop, run), asio::detached);
  co_await serve_named_pipe(std::move(cell), pipe_path, run, stop);
  stop.cancel();
  done.cancel();
}

}  // namespace

// Throws without a strong random source: refusing to run is safer than a
// guessable secret.
std::string generate_secret() { return core::records::controller_secret(); }

// Grows by 200 ms per attempt up to 30 s: attempt 3 waits 600 ms, attempt 150 reaches the cap. The
// product is taken in 64 bits, so a large attempt count cannot wrap round to a short delay.
std::chrono::milliseconds pipe_retry_delay(std::uint32_t attempt) {
  std::uint64_t ms = 200ull * attempt;
  return std::chrono::milliseconds(std::min<std::uint64_t>(ms, 30'000));
}

// Trailing zeros are cut from the fraction only, as the dot stops the loop: 1500 gives "1.500" and
// then "1.5s", while 30000 gives "30.000", "30." and then "30s".
std::string short_duration(std::chrono::milliseconds delay) {
  auto ms = delay.count();
  if (ms < 1000) return fmt::format("{}ms", ms);
  std::string text = fmt::format("{}.{:03}", ms / 1000, ms % 1000);
  while (text.back() == '0') text.pop_back();
  if (text.back() == '.') text.pop_back();
  return text + "s";
}

// Attempts 10, 20 and so on are logged as errors, the others as warnings with the delay that
// follows, such as "Retrying in 600ms..." for attempt 3.
RetryLine pipe_retry_line(std::uint32_t attempt, std::string_view error) {
  if (attempt % 10 == 0) {
    return {log::Level::Error,
            fmt::format("Failed to create named pipe after {} attempts: {}. Continuing to retry...", attempt, error)};
  }
  return {log::Level::Warn, fmt::format("Failed to create named pipe (attempt {}): {}. Retrying in {}...", attempt,
                                        error, short_duration(pipe_retry_delay(attempt)))};
}

ApiRunner::ApiRunner(asio::any_io_executor executor, ApiSettings settings, ApiStatePtr state, std::vector<Route> routes,
                     inbound::StopSignal cancel)
    : executor_(std::move(executor)),
      settings_(std::move(settings)),
      state_(std::move(state)),
      routes_(std::move(routes)),
      cancel_(std::move(cancel)) {}

namespace {

// A secret set to an empty string counts as not set, so the result comes either from the
// configuration or from generate_secret, whose exception passes through.
std::string secret_of(const ApiSettings& settings) {
  std::string secret = settings.secret.value_or("");
  if (secret.empty()) {
    kLog.warn(
        "no `secret` set for the control API; generated a random one for this process, so an external client cannot "
        "authenticate until `secret` is set in the configuration");
    secret = generate_secret();
  }
  return secret;
}

}  // namespace

void ApiRunner::run() {
  // A copy, because settings_ must stay for replace to compare with; the routes are likewise
  // copied for later configurations.
  ApiSettings settings = settings_;
  // Built before anything is stored or spawned: if no secret can be generated, the exception
  // leaves the runner as it was.
  auto cell = std::make_shared<ServerCell>(make_server(settings, secret_of(settings), state_, routes_, cancel_));
  inbound::StopSignal done;
  {
    std::lock_guard lock(mutex_);
    // The task's own handle on the same signal: run_api_server fires it at its end and join waits
    // for it here.
    task_ = done;
    cell_ = cell;
  }
  asio::co_spawn(executor_, run_api_server(std::move(settings), std::move(cell), cancel_, done), asio::detached);
}

// Swaps the configuration under a running listener, so open connections stay. It returns false and
// changes nothing before run, after a shutdown, or when the pipe path differs, since the listener
// is bound to the old one.
bool ApiRunner::replace(ApiSettings settings, ApiStatePtr state) {
  std::shared_ptr<ServerCell> cell;
  {
    std::lock_guard lock(mutex_);
    cell = cell_;
  }
  if (!cell || cancel_.is_cancelled() || settings.external_controller_ipc != settings_.external_controller_ipc) {
    return false;
  }
  // A generated secret stays the one of this process.
  std::string secret = settings.secret ? secret_of(settings) : cell->current()->secret;
  // Swapped before the old streams are ended, so that a client which reconnects at once meets the
  // new configuration.
  auto previous = cell->replace(make_server(settings, std::move(secret), state, routes_, cancel_));
  // The streams of the replaced configuration end, as they did when the
  // server itself was replaced.
  previous->stop.cancel();
  settings_ = std::move(settings);
  state_ = std::move(state);
  return true;
}

// Only gives the signal and returns; join is what waits for the listener task to end.
void ApiRunner::shutdown() {
  kLog.info("Shutting down API server");
  cancel_.cancel();
}

// Takes the signal out, so a second call, or one before run, returns at once. The lock is released
// before the wait, since a mutex held across a suspension would block run and replace.
asio::awaitable<void> ApiRunner::join() {
  std::optional<inbound::StopSignal> task;
  {
    std::lock_guard lock(mutex_);
    task = std::exchange(task_, std::nullopt);
  }
  if (task) co_await task->wait();
}

}  // namespace vexo::engine::api
