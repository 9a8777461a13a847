#pragma once
// Peers of the core HTTP client's tests and of its users' tests, on
// loopback: the test CA the process trusts through SSL_CERT_FILE, and a
// python3 http.server script for what nginx cannot do (a server that
// never answers, redirects, bodies that stall or never end, echoed
// request headers). nginx itself is engine/testing/nginx_peer.hpp.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <stdlib.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/testing/loopback.hpp"
#include "engine/testing/peer_process.hpp"

namespace vexo::core::http::test {

using engine::test_support::TestCertificates;

// What the tests put in the paths and queries of URLs: no error text may
// show it.
inline constexpr std::string_view kSecretToken = "s3cr3t-T0KEN";

// The CA (and a certificate for "localhost" and 127.0.0.1) that the system
// trust store of this process takes in through SSL_CERT_FILE, made on first
// use. The engine reads the system store once per process, so a test calls
// this before anything builds a TLS client on that store. The error is the
// reason to skip (no openssl).
inline const std::expected<TestCertificates, std::string>& system_test_ca() {
  static const engine::test_support::ScratchDir dir("system-ca");
  static const std::expected<TestCertificates, std::string> made = [] {
    auto certs = engine::test_support::make_test_certificates(dir.path());
    if (certs) ::setenv("SSL_CERT_FILE", certs->ca.c_str(), 1);
    return certs;
  }();
  return made;
}

// The key of system_test_ca's certificate certified by its CA for
// "other.test" only, in `dir`: a certificate of a trusted CA for another
// name than 127.0.0.1.
inline std::expected<TestCertificates, std::string> other_name_certificate(const std::filesystem::path& dir) {
  const auto& ca = system_test_ca();
  if (!ca) return std::unexpected(ca.error());
  std::filesystem::create_directories(dir);
  return engine::test_support::reissue_test_certificate(*ca, dir, "other.pem", "DNS:other.test");
}

// The routes of the script ("/x/..." and any query after them):
//   /silent             reads the request and never answers
//   /ok                 200, body "ok"
//   /redirect/<n>       302 to "/redirect/<n-1>" (a relative Location), and
//                       /redirect/1 to "/ok": n redirects in all
//   /to?u=<location>    302 to the (percent-encoded) location
//   /status/<code>      that status, body "status body"
//   /chunked/<n>        200, a chunked body of n bytes "x"
//   /endless            200, a chunked body that never ends
//   /stall-body         200 announcing 100 bytes, sends 10 and stalls
//   /headers            200, the request's header lines as the body
//   /big-head/<n>       200, body "ok", with a "vexo-auto-groups" header of
//                       n bytes "x"
//   /html               200, a small HTML page
//   /flaky/<n>/<code>/… that status for the first n requests of the path,
//                       then 200 with the body "example.com\nexample.org\n"
// Every request adds "<client address> <path>" to requests.log beside the
// script (ScriptServer::requests).
inline constexpr std::string_view kServerScript = R"PY(
import http.server, os, ssl, sys, threading, time
from urllib.parse import urlsplit, parse_qs

LOG = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'requests.log')
LOCK = threading.Lock()
SEEN = {}

def note(client, path):
    with LOCK:
        SEEN[path] = SEEN.get(path, 0) + 1
        with open(LOG, 'a') as log:
            log.write('%s %s\n' % (client, path))
        return SEEN[path]

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'

    def log_message(self, *args):
        pass

    def answer(self, code, body=b'', headers=()):
        self.send_response(code)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header('Content-Length', str(len(body)))
        self.send_header('Connection', 'close')
        self.end_headers()
        self.wfile.write(body)

    def chunked(self, chunks):
        self.send_response(200)
        self.send_header('Transfer-Encoding', 'chunked')
        self.send_header('Connection', 'close')
        self.end_headers()
        for chunk in chunks:
            self.wfile.write(b'%x\r\n' % len(chunk) + chunk + b'\r\n')
        self.wfile.write(b'0\r\n\r\n')

    def do_GET(self):
        url = urlsplit(self.path)
        parts = url.path.strip('/').split('/')
        seen = note(self.client_address[0], self.path)
        try:
            if parts[0] == 'silent':
                time.sleep(3600)
            elif parts[0] == 'ok':
                self.answer(200, b'ok')
            elif parts[0] == 'redirect':
                left = int(parts[1])
                target = '/redirect/%d' % (left - 1) if left > 1 else '/ok'
                self.answer(302, headers=[('Location', target)])
            elif parts[0] == 'to':
                self.answer(302, headers=[('Location', parse_qs(url.query)['u'][0])])
            elif parts[0] == 'status':
                self.answer(int(parts[1]), b'status body')
            elif parts[0] == 'chunked':
                size = int(parts[1])
                self.chunked(b'x' * min(65536, size - at) for at in range(0, size, 65536))
            elif parts[0] == 'endless':
                self.chunked(iter(lambda: b'x' * 65536, None))
            elif parts[0] == 'stall-body':
                self.send_response(200)
                self.send_header('Content-Length', '100')
                self.end_headers()
                self.wfile.write(b'0123456789')
                self.wfile.flush()
                time.sleep(3600)
            elif parts[0] == 'headers':
                self.answer(200, str(self.headers).encode())
            elif parts[0] == 'html':
                self.answer(200, b'<!DOCTYPE html><html><body>Sign in to continue</body></html>',
                            headers=[('Content-Type', 'text/html')])
            elif parts[0] == 'flaky':
                if seen <= int(parts[1]):
                    self.answer(int(parts[2]), b'not now')
                else:
                    self.answer(200, b'example.com\nexample.org\n')
            elif parts[0] == 'big-head':
                self.answer(200, b'ok', headers=[('vexo-auto-groups', 'x' * int(parts[1]))])
            else:
                self.answer(404, b'no such route')
        except (BrokenPipeError, ConnectionResetError):
            pass

server = http.server.ThreadingHTTPServer(('127.0.0.1', int(sys.argv[1])), Handler)
server.daemon_threads = True
if len(sys.argv) > 3:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[2], sys.argv[3])
    server.socket = context.wrap_socket(server.socket, server_side=True)
server.serve_forever()
)PY";

// The script on a free loopback port: plain HTTP, or HTTPS with the
// certificate and key of `tls`.
class ScriptServer {
 public:
  explicit ScriptServer(const std::filesystem::path& dir, std::optional<TestCertificates> tls = std::nullopt)
      : dir_(dir), tls_(std::move(tls)), process_(tls_ ? "https-script" : "http-script", dir) {}

  // Skips (the reason as the error) when python3 is missing.
  std::expected<void, std::string> start() {
    auto python = engine::test_support::require_program("python3", "python3");
    if (!python) return std::unexpected(python.error());
    const auto script = dir_ / "http_server.py";
    engine::test_support::write_text(script, kServerScript);
    port_ = engine::test_support::free_loopback_port();
    std::vector<std::string> argv = {*python, script.string(), std::to_string(port_)};
    if (tls_) {
      argv.push_back(tls_->cert.string());
      argv.push_back(tls_->key.string());
    }
    return process_.start_listening(argv, port_);
  }

  // "http(s)://127.0.0.1:<port>" followed by `path`.
  std::string url(std::string_view path) const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  // The "<client address> <path and query>" lines of the requests so far.
  std::vector<std::string> requests() const {
    std::vector<std::string> lines;
    std::ifstream in(dir_ / "requests.log");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // The URL of a redirect to `location`, with the secret token in its path.
  std::string redirect_to(std::string_view location) const {
    std::string encoded;
    for (const unsigned char c : location) {
      if (std::isalnum(c) || c == '/' || c == '.' || c == '-') {
        encoded += static_cast<char>(c);
      } else {
        encoded += fmt::format("%{:02X}", c);
      }
    }
    return url("/to/" + std::string(kSecretToken) + "?u=" + encoded);
  }

 private:
  std::filesystem::path dir_;
  std::optional<TestCertificates> tls_;
  engine::test_support::PeerProcess process_;
  std::uint16_t port_ = 0;
};

// An io_context that several threads run, as the bridge's runtime is:
// `run` spawns a task there and waits for its result.
class ThreadedRuntime {
 public:
  explicit ThreadedRuntime(int threads = 4) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~ThreadedRuntime() {
    guard_.reset();
    io_.stop();
    for (auto& thread : threads_) thread.join();
  }
  ThreadedRuntime(const ThreadedRuntime&) = delete;
  ThreadedRuntime& operator=(const ThreadedRuntime&) = delete;

  template <typename T>
  T run(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future).get();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_ = boost::asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
};

}  // namespace vexo::core::http::test
