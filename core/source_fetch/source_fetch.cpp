/*
 * Brings geo files and rule lists from their URLs into the cache slots. download_source checks the
 * request and hands it to download_geo_file or download_rule_list, which loop over single attempts
 * and read the AttemptError of a failed one to choose between another try, the selected server and
 * giving up. A geo body goes chunk by chunk into a temporary file that is committed on the
 * blocking executor; a list body is gathered in memory, then normalised and stored there. The
 * fetch limits are state shared by the whole process: they sit behind a mutex, and an attempt
 * works on a copy taken at its start.
 */
#include "core/source_fetch/source_fetch.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <cerrno>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include "base/encoding/text.hpp"
#include "core/geo_cache/geo_cache.hpp"
#include "core/http/http_client.hpp"
#include "base/log/log.hpp"
#include "core/preset/rule_entry.hpp"
#include "core/preset/storage.hpp"
#include "core/rule_set/normalize.hpp"
#include "platform/os_error.hpp"

namespace vexo::core::source_fetch {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace gc = geo_cache;

namespace {

constexpr log::Logger kFetchLog("vexo_wg_core::source_fetch");
// Size of the read buffer, 65536 bytes. A geo file passes through it piece by piece and so never
// sits whole in memory here.
constexpr std::size_t kFetchChunk = 64 * 1024;

// Guards the object behind fetch_limits_slot. As a function-local static it is built at the first
// call, whichever thread makes it.
std::mutex& fetch_limits_lock() {
  static std::mutex lock;
  return lock;
}

// The reference may be used only while fetch_limits_lock is held; fetch_limits and
// set_fetch_limits both do so.
FetchLimits& fetch_limits_slot() {
  static FetchLimits limits = default_fetch_limits();
  return limits;
}

// Chooses in build_client which limits apply and whether a setup failure may be retried.
enum class ClientKind : std::uint8_t { Geo, List };

// Makes a GeoFetch failure, for lists as well as geo files. The retry loops also look at the error
// kind, so a GeoCorrupt failure has to be built directly instead of through here.
std::unexpected<AttemptError> fetch_failure(std::string text, bool retryable = true) {
  return std::unexpected(AttemptError{WgError::GeoFetch(std::move(text)), retryable});
}

// Runs blocking work on `pool` and resumes here; a throw becomes its text.
template <class F>
asio::awaitable<std::expected<std::invoke_result_t<F&>, std::string>> fetch_on_pool(asio::any_io_executor pool,
                                                                                    F work) {
  using Result = std::invoke_result_t<F&>;
  // The inner coroutine shares ownership of the work, so F need only be movable, and the work
  // stays alive for as long as the pool runs it.
  auto shared = std::make_shared<F>(std::move(work));
  // Placeholder that both the normal path and the catch below replace. An exception not derived
  // from std::exception is not caught and leaves through the awaitable.
  std::expected<Result, std::string> out = std::unexpected(std::string("not run"));
  try {
    auto task = [shared]() -> asio::awaitable<Result> { co_return (*shared)(); };
    // co_spawn with use_awaitable rethrows here what the work threw on the pool. The value is held
    // in a variable, so the work must return something other than void.
    Result done = co_await asio::co_spawn(pool, task, asio::use_awaitable);
    out = std::move(done);
  } catch (const std::exception& e) {
    out = std::unexpected(std::string(e.what()));
  }
  // When the work itself returns an expected, the result has two levels: the outer one tells of a
  // throw, the inner one of the work's own failure. Callers have to test both.
  co_return out;
}

// Suspends the coroutine on a timer of its own executor; no thread is blocked during the pause.
asio::awaitable<void> fetch_pause(std::chrono::nanoseconds pause) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(pause);
  co_await timer.async_wait(asio::use_awaitable);
}

// The client of one attempt.
std::expected<http::Client, AttemptError> build_client(ClientKind kind, std::optional<std::uint16_t> port,
                                                       bool through_selected, const FetchLimits& limits) {
  // Also serves as the retryable flag of the three failures below: a geo setup failure may be
  // tried again, a list setup failure ends the direct attempts.
  const bool geo = kind == ClientKind::Geo;
  auto tls = http::tls_client_settings(limits.roots);
  if (!tls) return fetch_failure(tls.error(), geo);
  http::Options options;
  options.tls = std::move(*tls);
  options.resolver = limits.resolver;
  if (geo) {
    options.total_limit = limits.geo_total;
    options.connect_limit = limits.geo_connect;
    options.read_limit = limits.geo_read;
    // The read loop in fetch_to_cache_file checks the same figure against the bytes it has really
    // received.
    options.max_body = limits.geo_body_limit;
  } else {
    // Lists set no connect or read limit of their own, so those keep the defaults of
    // http::Options.
    options.total_limit = limits.list_total;
    options.max_body = kListBodyLimit;
  }
  if (port) {
    // A port that is present but 0 is refused before any request. No port at all is a different
    // case: the client then gets no proxy hop, and through_selected has no effect.
    if (*port == 0) return fetch_failure("no local proxy port", geo);
    // With a port, the attempts called direct also go through the local proxy. They differ from
    // the selected route only in having no bound source address.
    engine::http::HttpProxyHop hop;
    hop.proxy = engine::session::SocketAddr{asio::ip::make_address_v4("127.0.0.1"), *port};
    // The engine's rules send this source through the selected proxy.
    if (through_selected) hop.source = asio::ip::make_address_v4("127.0.0.2");
    options.proxy = hop;
  }
  auto client = http::Client::create(std::move(options));
  if (!client) return fetch_failure("client build: " + client.error().cause_chain(), geo);
  return std::move(*client);
}

// The reason phrase is looked up from the number, not taken from the reply, so no text of the
// server gets into the error.
std::string status_text(unsigned status) {
  return fmt::format("GET returned {} {}", status, http::standard_reason(status));
}

// A send failure of a list that another attempt cannot mend.
bool list_send_retryable(const http::Error& error) {
  switch (error.kind) {
    case http::ErrorKind::InvalidUrl:
    case http::ErrorKind::RedirectRefused:
    case http::ErrorKind::TooManyRedirects:
      return false;
    case http::ErrorKind::Tls:
      // The second test is a case-sensitive search in the error's wording. Changing the word
      // "certificate" in those texts would turn such failures into retryable ones.
      return !(error.certificate_name_mismatch || error.display().find("certificate") != std::string::npos);
    default:
      return true;
  }
}

// Timeout, rate limit and server errors may pass, so 503 is tried again, while 403 and 404 are
// final. Geo files do not use this: there a status outside 200 to 299 is retryable, 404 included.
bool list_status_retryable(unsigned status) {
  return status == 408 || status == 429 || (status >= 500 && status <= 599);
}

struct GeoTarget {
  fs::path slot;
};

std::string bool_text(bool value) { return value ? "true" : "false"; }

}  // namespace

FetchLimits default_fetch_limits() { return FetchLimits{}; }

// Returns a copy, so the caller can keep it across a co_await without holding the mutex.
FetchLimits fetch_limits() {
  std::lock_guard lock(fetch_limits_lock());
  return fetch_limits_slot();
}

// Attempts already running keep the copy they took; the new limits reach the next attempt that
// starts.
void set_fetch_limits(FetchLimits limits) {
  std::lock_guard lock(fetch_limits_lock());
  fetch_limits_slot() = std::move(limits);
}

asio::awaitable<std::expected<std::uint64_t, AttemptError>> fetch_to_cache_file(asio::any_io_executor blocking,
                                                                                std::string url, SourceRole role,
                                                                                std::optional<std::uint16_t> port,
                                                                                bool through_selected) {
  // One snapshot for the whole attempt: the client and the read loop work with the same body limit
  // even if set_fetch_limits is called meanwhile.
  const FetchLimits limits = fetch_limits();
  auto slot = gc::cache_slot_path(url);
  if (!slot) co_return fetch_failure("path resolution: " + slot.error().text);
  auto client = build_client(ClientKind::Geo, port, through_selected, limits);
  if (!client) co_return std::unexpected(std::move(client.error()));
  http::Request request;
  request.url = url;
  auto response = co_await client->get(std::move(request));
  if (!response) co_return fetch_failure("GET failed: " + response.error().display());
  if (response->status() < 200 || response->status() > 299) co_return fetch_failure(status_text(response->status()));

  std::error_code ec;
  // The error_code form does not throw for file system errors, and a folder that already exists is
  // no error.
  fs::create_directories(slot->parent_path(), ec);
  if (ec) co_return fetch_failure(fmt::format("mkdir: {} (os error {})", ec.message(), ec.value()));
  gc::TempDownload file;
  // The guard gets the path before the file is created, so there is no moment at which the file
  // exists without an owner.
  file.guard = gc::TempFileGuard(gc::temp_path_for(*slot));
  // O_EXCL fails if the name is taken and O_NOFOLLOW refuses a symbolic link, so the bytes go into
  // a file created by this very call. O_CLOEXEC keeps the descriptor out of programs started
  // meanwhile, and 0600 limits access to the owner.
  file.fd = ::open(file.guard.path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (file.fd < 0) co_return fetch_failure("tmp open: " + platform::os_error_text(errno));
  // The descriptor is closed here on every failure before the commit.
  struct FdCloser {
    // A pointer and not a copy, so that setting file.fd to -1 later disarms the closer. The closer
    // is declared after the file and thus destroyed first: the descriptor is closed before the
    // guard goes.
    int* fd;
    ~FdCloser() {
      if (*fd >= 0) ::close(*fd);
    }
  } closer{&file.fd};

  std::uint64_t written = 0;
  std::vector<std::uint8_t> chunk(kFetchChunk);
  for (;;) {
    auto got = co_await response->read_some(chunk);
    if (!got) co_return fetch_failure(fmt::format("body chunk at {} bytes: {}", written, got.error().display()));
    // A read of zero bytes is the end of the body.
    if (*got == 0) break;
    // written never exceeds the limit, so the subtraction cannot wrap, whereas a sum could with a
    // huge limit. With a limit of 100000 and 65536 bytes written, a chunk of 34464 still fits and
    // one of 34465 is refused. The failure is GeoCorrupt and final, which also rules out the
    // selected server.
    if (*got > limits.geo_body_limit - written) {
      co_return std::unexpected(
          AttemptError{WgError::GeoCorrupt(fmt::format("over the {}-byte limit", limits.geo_body_limit)), false});
    }
    if (const int err = gc::write_all_to_fd(file.fd, std::span(chunk.data(), *got)); err != 0) {
      co_return fetch_failure(fmt::format("tmp write at {} bytes: {}", written, platform::os_error_text(err)));
    }
    written += *got;
  }

  // The lambda below owns the descriptor and the guard through this pointer while it runs on the
  // pool.
  auto commit = std::make_shared<gc::TempDownload>(std::move(file));
  // Disarms FdCloser. The descriptor now belongs to commit, and closing it here too could hit
  // another file that has since been given the same number.
  file.fd = -1;
  // Named, not built inside the awaited expression: GCC 12 destroys a
  // capturing lambda there twice.
  auto finish = [commit, url, role, written, path = *slot] {
    // Moves the content out of the shared holder, so this closure is good for one run.
    return gc::commit_geo_download(url, std::move(*commit), role, written, path);
  };
  auto committed = co_await fetch_on_pool(blocking, std::move(finish));
  if (!committed) co_return fetch_failure("blocking task: " + committed.error());
  if (!*committed) {
    // The kind is read before the error is moved away. Content judged corrupt is final; other
    // commit failures may be tried again.
    const bool corrupt = committed->error().kind() == records::WgErrorKind::GeoCorrupt;
    co_return std::unexpected(AttemptError{std::move(committed->error()), !corrupt});
  }
  // "through_zavira" tells whether the local proxy port was used, "route" whether the source
  // address was bound. Both "true" and "direct" can therefore stand in one event.
  kFetchLog.info("geo download ok", {{"provider", gc::cache_slot_name(url)},
                                     {"host", gc::log_host(url)},
                                     {"role", gc::source_role_text(role)},
                                     {"through_zavira", bool_text(port.has_value())},
                                     {"route", through_selected ? "selected server" : "direct"},
                                     {"bytes", written}});
  co_return written;
}

asio::awaitable<std::expected<std::uint64_t, WgError>> download_geo_file(asio::any_io_executor blocking,
                                                                         std::string url, SourceRole role,
                                                                         std::optional<std::uint16_t> port) {
  // Lists must pass through normalize_and_store_rule_list, which this path never calls.
  if (role == SourceRole::List) {
    co_return std::unexpected(WgError::GeoFetch("a list is not a geo file: lists are downloaded as lists"));
  }
  const auto pause = fetch_limits().retry_pause;
  std::optional<AttemptError> last;
  for (int attempt = 1; attempt <= kDirectAttempts; ++attempt) {
    auto done = co_await fetch_to_cache_file(blocking, url, role, port, false);
    if (done) co_return *done;
    last = std::move(done.error());
    kFetchLog.warn("geo download failed", {{"provider", gc::cache_slot_name(url)},
                                           {"host", gc::log_host(url)},
                                           {"role", gc::source_role_text(role)},
                                           {"through_zavira", bool_text(port.has_value())},
                                           {"attempt", attempt},
                                           {"of", kDirectAttempts},
                                           {"retryable", last->retryable},
                                           {"error", last->error.display()}});
    // The last attempt leaves before the pause, so with two attempts there is at most one pause
    // and the selected server is tried without delay.
    if (!last->retryable || attempt == kDirectAttempts) break;
    co_await fetch_pause(pause);
  }
  // last is set here, since the loop runs at least once and a success returns from inside it.
  // Corrupt content is not asked for again by another route.
  if (port && last->error.kind() != records::WgErrorKind::GeoCorrupt) {
    auto through = co_await fetch_to_cache_file(blocking, url, role, port, true);
    if (through) co_return *through;
    kFetchLog.warn("geo download through the selected server failed", {{"provider", gc::cache_slot_name(url)},
                                                                       {"host", gc::log_host(url)},
                                                                       {"role", gc::source_role_text(role)},
                                                                       {"error", through.error().error.display()}});
  }
  // The caller gets the error of the last direct attempt; the failure through the selected server
  // appears only in the log.
  co_return std::unexpected(std::move(last->error));
}

// Touches no file and needs no blocking executor: the body stays in memory, and storing it is a
// separate step of download_rule_list.
asio::awaitable<std::expected<std::string, AttemptError>> fetch_rule_list_once(std::string url,
                                                                               std::optional<std::uint16_t> port,
                                                                               bool through_selected) {
  const FetchLimits limits = fetch_limits();
  auto client = build_client(ClientKind::List, port, through_selected, limits);
  if (!client) co_return std::unexpected(std::move(client.error()));
  http::Request request;
  request.url = url;
  request.headers.emplace_back("User-Agent", std::string(kListUserAgent));
  auto response = co_await client->get(std::move(request));
  if (!response) {
    co_return fetch_failure("GET failed: " + response.error().display(), list_send_retryable(response.error()));
  }
  const unsigned status = response->status();
  if (status < 200 || status > 299) co_return fetch_failure(status_text(status), list_status_retryable(status));
  std::string body;
  std::vector<std::uint8_t> chunk(kFetchChunk);
  for (;;) {
    auto got = co_await response->read_some(chunk);
    // A body that breaks off is retryable. The part received is dropped with this frame, and the
    // next attempt starts from the first byte.
    if (!got) co_return fetch_failure(fmt::format("body chunk at {} bytes: {}", body.size(), got.error().display()));
    if (*got == 0) break;
    // body.size() never passes the limit, so the subtraction cannot wrap. A body of exactly
    // 8388608 bytes is accepted; one more byte makes it GeoCorrupt.
    if (*got > kListBodyLimit - body.size()) {
      co_return std::unexpected(
          AttemptError{WgError::GeoCorrupt(fmt::format("over the {}-byte limit", kListBodyLimit)), false});
    }
    body.append(reinterpret_cast<const char*>(chunk.data()), *got);
  }
  co_return body;
}

std::expected<ListCounts, WgError> normalize_and_store_rule_list(std::string_view url,
                                                                 std::span<const std::uint8_t> bytes) {
  auto slot = gc::cache_slot_path(url);
  if (!slot) return std::unexpected(WgError::GeoFetch("path resolution: " + slot.error().text));
  // Normalising comes before any write, so a list that is refused leaves the old slot as it was.
  auto list = rule_set::normalize_rule_list(bytes);
  if (!list) return std::unexpected(WgError::GeoCorrupt(list.error().display()));
  const auto& content = list->content;
  auto written = gc::write_slot_atomically(
      *slot, std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
  if (!written) return std::unexpected(std::move(written.error()));
  // Written after the slot, so a failed write does not record a fetch.
  gc::write_fetch_record(url, *slot, gc::Clock::now());
  kFetchLog.info("rule list stored", {{"provider", gc::cache_slot_name(url)},
                                      {"host", gc::log_host(url)},
                                      {"rules", list->rules},
                                      {"dropped", list->dropped}});
  return ListCounts{list->rules, list->dropped};
}

namespace {

// An invalid entry carries the reason in its value, which becomes the error text. A valid entry of
// another kind, such as geosite:cn, is refused as well.
std::expected<std::string, WgError> list_url_of(std::string_view url) {
  const auto entry = preset::classify_rule_entry(url);
  if (!entry.valid()) return std::unexpected(WgError::PresetEntryInvalid(entry.value));
  if (entry.kind != records::RuleEntryKind::ListUrl)
    return std::unexpected(WgError::PresetEntryInvalid("not a list URL"));
  return entry.value;
}

}  // namespace

asio::awaitable<std::expected<ListCounts, WgError>> download_rule_list(asio::any_io_executor blocking, std::string url,
                                                                       std::optional<std::uint16_t> port) {
  auto checked = list_url_of(url);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  // From here on the form given by the check is used, so the request, the cache slot, the fetch
  // record and the log all refer to the same URL.
  url = std::move(*checked);
  const auto pause = fetch_limits().retry_pause;
  std::optional<std::string> body;
  // After the loop, either body holds a value or last holds an error; the code below dereferences
  // last only when body is empty.
  std::optional<AttemptError> last;
  for (int attempt = 1; attempt <= kDirectAttempts; ++attempt) {
    auto done = co_await fetch_rule_list_once(url, port, false);
    if (done) {
      body = std::move(*done);
      break;
    }
    last = std::move(done.error());
    kFetchLog.warn("rule list download failed", {{"provider", gc::cache_slot_name(url)},
                                                 {"host", gc::log_host(url)},
                                                 {"attempt", attempt},
                                                 {"of", kDirectAttempts},
                                                 {"retryable", last->retryable},
                                                 {"error", last->error.display()}});
    if (!last->retryable || attempt == kDirectAttempts) break;
    co_await fetch_pause(pause);
  }
  // Only the kind counts here, not retryable: a 403 ends the direct attempts at once but still
  // gets a try through the selected server.
  if (!body && port && last->error.kind() == records::WgErrorKind::GeoFetch) {
    auto through = co_await fetch_rule_list_once(url, port, true);
    if (through) {
      body = std::move(*through);
    } else {
      kFetchLog.warn("rule list download through the selected server failed",
                     {{"provider", gc::cache_slot_name(url)},
                      {"host", gc::log_host(url)},
                      {"error", through.error().error.display()}});
    }
  }
  if (!body) co_return std::unexpected(std::move(last->error));
  // The closure shares ownership of the text, so the span it makes stays valid while the pool
  // works on it.
  auto held = std::make_shared<std::string>(std::move(*body));
  auto store = [held, url] {
    return normalize_and_store_rule_list(url,
                                         std::span(reinterpret_cast<const std::uint8_t*>(held->data()), held->size()));
  };
  auto stored = co_await fetch_on_pool(blocking, std::move(store));
  // This is a throw on the pool. A failure of the normalising or writing is the inner result,
  // returned as it is; neither starts a new download.
  if (!stored) co_return std::unexpected(WgError::GeoFetch("blocking task: " + stored.error()));
  co_return std::move(*stored);
}

// Compares the checked URL as exact text with those of each preset. A URL has one slot, so a list
// stored at such an address would replace the preset's geo file.
std::expected<std::string, WgError> check_list_source(std::string_view url, std::span<const PresetGeoUrls> presets) {
  auto checked = list_url_of(url);
  if (!checked) return checked;
  for (const auto& preset : presets) {
    if (*checked == preset.geoip_url || *checked == preset.geosite_url ||
        (preset.geoip_dat_url && *checked == *preset.geoip_dat_url)) {
      return std::unexpected(WgError::PresetEntryInvalid(
          "the URL is a geo file of a stored preset, not a list: the cache keeps one file per URL"));
    }
  }
  return checked;
}

PresetGeoLoader stored_preset_geo_urls() {
  // The presets are read when the loader is called, not when it is made, so each call sees the
  // folder's present state.
  return []() -> std::expected<std::vector<PresetGeoUrls>, std::string> {
    auto presets = preset::load_presets();
    if (!presets) return std::unexpected(presets.error());
    std::vector<PresetGeoUrls> out;
    out.reserve(presets->size());
    for (const auto& p : *presets) {
      std::optional<std::string> dat = p.geoip_dat_url;
      // Empty or white space counts as none.
      if (dat && encoding::trim_white_space(*dat).empty()) dat.reset();
      out.push_back({p.geoip_url, p.geosite_url, std::move(dat)});
    }
    return out;
  };
}

asio::awaitable<std::expected<void, WgError>> download_source(asio::any_io_executor blocking, std::string url,
                                                              SourceRole role, std::optional<std::uint16_t> port,
                                                              PresetGeoLoader presets) {
  // Every failure is logged, the refusals before any download too.
  std::string logged_url = url;
  const auto failed = [&](WgError error) -> std::unexpected<WgError> {
    if (role != SourceRole::List) {
      kFetchLog.warn("download_source: geo file failed", {{"role", gc::source_role_text(role)},
                                                          {"provider", gc::cache_slot_name(logged_url)},
                                                          {"host", gc::log_host(logged_url)},
                                                          {"error", error.display()}});
    } else {
      kFetchLog.warn("download_rule_set: list failed", {{"provider", gc::cache_slot_name(logged_url)},
                                                        {"host", gc::log_host(logged_url)},
                                                        {"error", error.display()}});
    }
    return std::unexpected(std::move(error));
  };
  std::vector<PresetGeoUrls> stored;
  if (role == SourceRole::List) {
    // Only lists need the presets. An empty loader counts as no presets, since a default-made
    // expected holds an empty vector.
    auto loaded = presets ? presets() : std::expected<std::vector<PresetGeoUrls>, std::string>{};
    if (!loaded) co_return failed(WgError::PresetParse("list: " + loaded.error()));
    stored = std::move(*loaded);
  }
  // Applies to every role, after the presets are loaded: for a list, an unreadable presets folder
  // is reported first. White space around the URL does not get it past this comparison.
  if (encoding::trim_white_space(url) == gc::geo_endpoints().country_database_url) {
    co_return failed(WgError::GeoFetch("the db-ip geoip is refreshed by its own service, not downloaded here"));
  }
  if (role != SourceRole::List) {
    auto done = co_await download_geo_file(blocking, url, role, port);
    if (!done) co_return failed(std::move(done.error()));
    co_return std::expected<void, WgError>{};
  }
  auto checked = check_list_source(url, stored);
  if (!checked) co_return failed(std::move(checked.error()));
  logged_url = *checked;
  auto done = co_await download_rule_list(blocking, *checked, port);
  if (!done) co_return failed(std::move(done.error()));
  co_return std::expected<void, WgError>{};
}

}  // namespace vexo::core::source_fetch
