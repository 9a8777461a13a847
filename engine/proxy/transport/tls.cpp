// The TLS client layer. The stock hello is OpenSSL's: one SSL_CTX per layer
// (the system trust store is loaded once, when the layer is made), one SSL
// per connection, driven by TlsStream over memory BIOs. A browser hello is
// our own TLS 1.3 client's, driven by Tls13Stream, and so is the stock hello
// with ECH (OpenSSL 3.0 cannot send it), shaped as OpenSSL's; all check the
// server with the same verifier.

#include "engine/proxy/transport/tls.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <unistd.h>

#include <array>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <variant>

#include "base/encoding/utf8.hpp"
#include "base/log/log.hpp"
#include "engine/proxy/transport/fingerprint.hpp"
#include "engine/proxy/transport/splice_tls.hpp"
#include "engine/proxy/transport/tls_stream.hpp"
#include "engine/proxy/transport/utls_stream.hpp"
#include "engine/tls13/verifier.hpp"

namespace vexo::engine::proxy::transport {

namespace asio = boost::asio;

namespace {

constexpr log::Logger kLog("vexo_wg_core::tls");

// The appending writer of the NSS key log. Made 0600 and never through a
// symbolic link: the file lets anyone who reads it decrypt the traffic.
class KeyLogFile {
 public:
  KeyLogFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~KeyLogFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  KeyLogFile(const KeyLogFile&) = delete;
  KeyLogFile& operator=(const KeyLogFile&) = delete;

  const std::string& path() const { return path_; }
  void append_line(const char* line) {
    std::string text(line);
    text.push_back('\n');
    std::lock_guard lock(mutex_);
    // One write per line: O_APPEND keeps lines from several processes whole.
    const char* at = text.data();
    std::size_t left = text.size();
    while (left > 0) {
      const ssize_t n = ::write(fd_, at, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      at += n;
      left -= static_cast<std::size_t>(n);
    }
  }

 private:
  std::string path_;
  int fd_;
  std::mutex mutex_;
};

// The key log SSLKEYLOGFILE names now, opened once per path; nullptr when
// the variable is unset, empty, not valid text, or the file cannot be opened.
std::shared_ptr<KeyLogFile> key_log_from_env() {
  const char* value = std::getenv("SSLKEYLOGFILE");
  if (!value || !*value || !encoding::is_valid_utf8(std::string_view(value))) return nullptr;
  static std::mutex mutex;
  static std::shared_ptr<KeyLogFile> current;
  static std::set<std::string> failed;
  static bool warned = false;
  std::lock_guard lock(mutex);
  if (current && current->path() == value) return current;
  if (failed.contains(value)) return nullptr;
  const int fd = ::open(value, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    failed.insert(value);
    kLog.warn(fmt::format("SSLKEYLOGFILE: cannot open the key log file {}: {}", value, std::strerror(errno)));
    return nullptr;
  }
  struct stat st {};
  if (::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0) {
    // An existing file keeps its mode: say that others can read it.
    kLog.warn(fmt::format("SSLKEYLOGFILE: the key log file {} is readable or writable by other users", value));
  }
  current = std::make_shared<KeyLogFile>(value, fd);
  if (!warned) {
    warned = true;
    kLog.warn(
        fmt::format("SSLKEYLOGFILE is set: the TLS secrets of outbound connections are appended to {}; "
                    "whoever reads that file can decrypt the traffic",
                    value));
  }
  return current;
}

// What one handshake's callbacks need, reached through the SSL's ex data.
struct HandshakeState {
  std::shared_ptr<KeyLogFile> key_log;
};

int state_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

HandshakeState* state_of(const SSL* ssl) { return static_cast<HandshakeState*>(SSL_get_ex_data(ssl, state_index())); }


void write_key_log(const SSL* ssl, const char* line) {
  HandshakeState* state = state_of(ssl);
  if (state && state->key_log) state->key_log->append_line(line);
}

struct CtxDeleter {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};

std::optional<std::vector<unsigned char>> alpn_wire(const std::vector<std::string>& protocols) {
  std::vector<unsigned char> wire;
  for (const auto& p : protocols) {
    if (p.empty() || p.size() > 255) return std::nullopt;
    wire.push_back(static_cast<unsigned char>(p.size()));
    wire.insert(wire.end(), p.begin(), p.end());
  }
  return wire;
}

// Option<&[u8]> as a debugger shows it: "None", "Some([104, 50])".
std::string alpn_debug(const unsigned char* data, std::size_t size) {
  if (!data || size == 0) return "None";
  std::string out = "Some([";
  for (std::size_t i = 0; i < size; ++i) {
    if (i) out += ", ";
    out += std::to_string(data[i]);
  }
  out += "])";
  return out;
}

// The server's choice against the one the options require.
IoResult<void> check_expected_alpn(const std::optional<std::string>& expected, const unsigned char* selected,
                                   std::size_t selected_len) {
  if (!expected) return {};
  const std::string_view got(reinterpret_cast<const char*>(selected), selected ? selected_len : 0);
  if (selected && selected_len > 0 && got == *expected) return {};
  return std::unexpected(IoError::other(
      fmt::format("unexpected alpn protocol: {}, expected: {}", alpn_debug(selected, selected_len), *expected)));
}

}  // namespace

class TlsTransport final : public StreamTransport {
 public:
  explicit TlsTransport(TlsClientOptions options)
      : options_(std::move(options)),
        verifier_(tls::make_default_tls_verifier(options_.certificate_pin, options_.skip_cert_verify, options_.roots)),
        browser_verifier_(tls13::make_certificate_verifier(verifier_)) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) {
      ctx_error_ = openssl_error_text();
      return;
    }
    ctx_.reset(ctx);
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
    tls::install_verifier(ctx, *verifier_);
    SSL_CTX_set_keylog_callback(ctx, &write_key_log);
  }

  asio::awaitable<IoResult<ProxyStreamPtr>> proxy_stream(ProxyStreamPtr inner) const override {
    auto tls = co_await connect(std::move(inner));
    if (!tls) co_return std::unexpected(std::move(tls.error()));
    co_return ProxyStreamPtr(std::move(*tls));
  }

  asio::awaitable<IoResult<SplicableStream>> proxy_stream_splicable(ProxyStreamPtr inner) const override {
    auto tls = co_await connect(std::move(inner));
    if (!tls) co_return std::unexpected(std::move(tls.error()));
    co_return SplicableTlsStream::wrap(std::move(*tls));
  }

  bool is_tls() const override { return true; }

 private:
  asio::awaitable<IoResult<std::unique_ptr<SpliceableTls>>> connect(ProxyStreamPtr inner) const {
    if (options_.fingerprint && options_.fingerprint_alpn) {
      tls13::ClientConfig config;
      config.fingerprint = *options_.fingerprint;
      config.alpn = *options_.fingerprint_alpn;
      config.ech_config_list = ech_list(options_.fingerprint_ech);
      co_return co_await connect_tls13(std::move(config), std::move(inner));
    }
    if (options_.ech) {
      // The stock ALPN list, checked as for OpenSSL; none and an empty
      // list both leave the extension out.
      if (options_.alpn && !alpn_wire(*options_.alpn)) {
        co_return std::unexpected(IoError(session::IoErrorKind::InvalidInput, "invalid alpn protocol"));
      }
      tls13::ClientConfig config;
      config.stock_hello = true;
      config.alpn = options_.alpn.value_or(std::vector<std::string>{});
      config.ech_config_list = ech_list(options_.ech);
      co_return co_await connect_tls13(std::move(config), std::move(inner));
    }
    co_return co_await connect_stock(std::move(inner));
  }

  // The list of a real ECH offer; GREASE and no ECH have none.
  static std::optional<tls13::Bytes> ech_list(const std::optional<tls::EchSetting>& setting) {
    if (!setting) return std::nullopt;
    if (const auto* list = std::get_if<tls::EchConfigList>(&*setting)) return list->bytes;
    return std::nullopt;
  }

  // Our TLS 1.3 client: `config` holds the hello's shape, ALPN and ECH.
  asio::awaitable<IoResult<std::unique_ptr<SpliceableTls>>> connect_tls13(tls13::ClientConfig config,
                                                                          ProxyStreamPtr inner) const {
    if (tls::classify_server_name(options_.server_name) == tls::ServerNameKind::Unsupported) {
      co_return std::unexpected(IoError::other("invalid dns name"));
    }
    config.server_name = options_.server_name;
    config.grease_seed = fresh_grease_seed();
    config.verifier = browser_verifier_;
    if (auto key_log = key_log_from_env()) {
      config.key_log = [key_log](std::string_view line) { key_log->append_line(std::string(line).c_str()); };
    }
    auto tls = co_await tls13_connect(std::move(config), std::move(inner));
    if (!tls) co_return std::unexpected(std::move(tls.error()));
    const auto& selected = (*tls)->summary().alpn;
    auto alpn = check_expected_alpn(options_.expected_alpn,
                                    selected ? reinterpret_cast<const unsigned char*>(selected->data()) : nullptr,
                                    selected ? selected->size() : 0);
    if (!alpn) co_return std::unexpected(std::move(alpn.error()));
    co_return std::unique_ptr<SpliceableTls>(std::move(*tls));
  }

  // OpenSSL's own hello.
  asio::awaitable<IoResult<std::unique_ptr<SpliceableTls>>> connect_stock(ProxyStreamPtr inner) const {
    if (!ctx_) co_return std::unexpected(IoError::other(ctx_error_));
    const std::optional<std::vector<std::string>>& alpn = options_.alpn;

    HandshakeState state;
    state.key_log = key_log_from_env();

    const tls::ServerNameKind kind = tls::classify_server_name(options_.server_name);
    if (kind == tls::ServerNameKind::Unsupported) co_return std::unexpected(IoError::other("invalid dns name"));

    ERR_clear_error();
    SslPtr ssl(SSL_new(ctx_.get()));
    if (!ssl) co_return std::unexpected(IoError::other(openssl_error_text()));
    SSL_set_ex_data(ssl.get(), state_index(), &state);
    // No SNI for an address; the certificate must then name it as an IP SAN.
    if (kind == tls::ServerNameKind::Dns) SSL_set_tlsext_host_name(ssl.get(), options_.server_name.c_str());
    tls::ConnectionCheck check(ssl.get(), options_.server_name);
    if (alpn) {
      auto wire = alpn_wire(*alpn);
      if (!wire) co_return std::unexpected(IoError(session::IoErrorKind::InvalidInput, "invalid alpn protocol"));
      if (!wire->empty() && SSL_set_alpn_protos(ssl.get(), wire->data(), static_cast<unsigned>(wire->size())) != 0) {
        co_return std::unexpected(IoError::other(openssl_error_text()));
      }
    }

    auto executor = co_await asio::this_coro::executor;
    auto tls = std::make_unique<TlsStream>(executor, std::move(ssl), std::move(inner));
    auto shaken = co_await tls->handshake(&check.failure());
    // The callbacks must not reach `state` or `check` once this frame is gone.
    SSL_set_ex_data(tls->ssl(), state_index(), nullptr);
    check.unbind();
    if (!shaken) co_return std::unexpected(std::move(shaken.error()));

    const unsigned char* selected = nullptr;
    unsigned int selected_len = 0;
    SSL_get0_alpn_selected(tls->ssl(), &selected, &selected_len);
    auto checked = check_expected_alpn(options_.expected_alpn, selected, selected_len);
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    co_return std::unique_ptr<SpliceableTls>(std::move(tls));
  }

  TlsClientOptions options_;
  tls::TlsVerifierPtr verifier_;  // outlives ctx_, whose callback uses it
  tls13::CertificateVerifierPtr browser_verifier_;
  std::unique_ptr<SSL_CTX, CtxDeleter> ctx_;
  std::string ctx_error_;
};

std::expected<TlsClientOptions, std::string> apply_ech_options(TlsClientOptions options,
                                                               const std::optional<EchOpts>& opts,
                                                               std::string_view name) {
  options.ech.reset();
  options.fingerprint_ech.reset();
  if (!opts) return options;
  // The stock and the browser hello take the same resolution: it runs
  // once, so its log lines are written once.
  auto setting = tls::resolve_ech_option(tls::EchOptions{opts->enable, opts->config}, name);
  if (!setting) return std::unexpected(std::move(setting.error()));
  if (std::holds_alternative<tls::EchNone>(*setting)) return options;
  options.ech = *setting;
  options.fingerprint_ech = std::move(*setting);
  return options;
}

StreamTransportPtr make_tls_transport(TlsClientOptions options) {
  return std::make_shared<TlsTransport>(std::move(options));
}

}  // namespace vexo::engine::proxy::transport
