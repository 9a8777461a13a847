/*
 * Gives provider tests real servers to download from, plus small helpers to inspect and age the
 * files a download leaves behind. Nginx is built first and launched by start(), which also picks
 * the ports and folders that http(), https(), serve(), root() and ca() rely on, so those are
 * meaningful after it succeeds. StallingSource launches from its constructor and keeps the
 * outcome, so a test has to look at started() before using url(). Both work inside the folder they
 * are given and hold their child process as a member.
 */
#pragma once
// Peers of the provider tests: nginx serving a folder over HTTP and HTTPS
// (a test CA), a python3 source that accepts and then stalls, and helpers
// to run the fetcher's coroutines.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "engine/testing/loopback.hpp"
#include "engine/testing/peer_process.hpp"

namespace vexo::engine::provider::test {

namespace fs = std::filesystem;

// nginx on two free loopback ports: plain HTTP and HTTPS, both serving
// `root`. Skips (empty error) when nginx or openssl is missing.
class Nginx {
 public:
  explicit Nginx(const fs::path& dir) : dir_(dir), process_("nginx", dir) {}

  // Each step returns its error at once, and a later step uses what an earlier one made: the
  // configuration needs the certificates, the folder and both ports. Call it before any other
  // method.
  std::expected<void, std::string> start() {
    auto nginx = test_support::require_program("nginx", "nginx-light");
    if (!nginx) return std::unexpected(nginx.error());
    auto certs = test_support::make_test_certificates(dir_);
    if (!certs) return std::unexpected(certs.error());
    root_ = dir_ / "www";
    fs::create_directories(root_);
    http_port_ = test_support::free_loopback_port();
    https_port_ = test_support::free_loopback_port();
    const std::string d = dir_.string();
    // With daemon and master process off, nginx stays the one foreground process that PeerProcess
    // started. The pid, log and temporary paths all point into the test's folder, so nothing is
    // written to the system-wide locations.
    const std::string conf =
        "daemon off;\nmaster_process off;\npid " + d + "/nginx.pid;\nerror_log " + d + "/error.log;\n"
        "events { worker_connections 64; }\n"
        "http {\n access_log off;\n client_body_temp_path " + d + "/cb;\n proxy_temp_path " + d + "/px;\n"
        " fastcgi_temp_path " + d + "/fc;\n uwsgi_temp_path " + d + "/uw;\n scgi_temp_path " + d + "/sc;\n"
        " server { listen 127.0.0.1:" + std::to_string(http_port_) + "; root " + root_.string() + "; }\n"
        " server { listen 127.0.0.1:" + std::to_string(https_port_) + " ssl; root " + root_.string() + ";\n"
        "  ssl_certificate " + certs->cert.string() + "; ssl_certificate_key " + certs->key.string() + "; }\n"
        "}\n";
    test_support::write_text(dir_ / "nginx.conf", conf);
    auto started = process_.start_listening({*nginx, "-p", d, "-c", (dir_ / "nginx.conf").string()}, http_port_);
    if (!started) return started;
    // Set once nginx has started, so ca() is an empty path until then.
    ca_ = certs->ca;
    // start_listening was given the HTTP port; the HTTPS port is awaited separately, so that both
    // answer when start() returns.
    return process_.wait_tcp(https_port_, std::chrono::seconds(15));
  }

  std::string http(std::string_view name) const {
    return "http://127.0.0.1:" + std::to_string(http_port_) + "/" + std::string(name);
  }
  std::string https(std::string_view name) const {
    return "https://127.0.0.1:" + std::to_string(https_port_) + "/" + std::string(name);
  }
  // Writes a served file.
  void serve(std::string_view name, std::string_view body) const { test_support::write_text(root_ / name, body); }
  const fs::path& root() const { return root_; }
  const fs::path& ca() const { return ca_; }

 private:
  fs::path dir_;
  fs::path root_;
  fs::path ca_;
  std::uint16_t http_port_ = 0;
  std::uint16_t https_port_ = 0;
  test_support::PeerProcess process_;
};

// A source that takes the connection and then sends `prefix` (nothing by
// default) and never more.
class StallingSource {
 public:
  StallingSource(const fs::path& dir, std::string prefix) : process_("stall", dir) {
    port_ = test_support::free_loopback_port();
    const auto script = dir / "stall.py";
    // The script reads a request, sends the prefix and keeps the socket in `held`. Without that
    // list Python would close the connection once `c` is reassigned, and the client would see an
    // end of data instead of a stall.
    test_support::write_text(
        script,
        "import socket, sys, time\n"
        "s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
        "s.bind(('127.0.0.1', int(sys.argv[1]))); s.listen(8)\n"
        "held = []\n"
        "while True:\n"
        "    c, _ = s.accept(); c.recv(65536); c.sendall(bytes.fromhex(sys.argv[2])); held.append(c)\n");
    std::string hex;
    // The prefix travels as hex because a command-line argument can't carry a zero byte: "OK"
    // becomes "4f4b". The loop variable is unsigned so that bytes from 0x80 up format as two
    // digits without a minus sign.
    for (unsigned char ch : prefix) hex += fmt::format("{:02x}", ch);
    // A constructor has no return value, so the outcome is kept for started().
    started_ = process_.start_listening(
        {test_support::find_program("python3").value_or("python3"), script.string(), std::to_string(port_), hex},
        port_);
  }
  const std::expected<void, std::string>& started() const { return started_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/list"; }

 private:
  test_support::PeerProcess process_;
  std::uint16_t port_ = 0;
  std::expected<void, std::string> started_;
};

inline std::chrono::system_clock::time_point mtime(const fs::path& path) {
  // Zeroed first: if stat fails, the result is the clock's epoch and not an indeterminate time.
  struct stat st {};
  ::stat(path.c_str(), &st);
  // Seconds and nanoseconds are added before the conversion, so two writes within one second can
  // still be told apart as far as the clock's resolution allows.
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// Moves the file's times an hour back.
inline void age(const fs::path& path) {
  const auto old = std::chrono::system_clock::now() - std::chrono::hours(1);
  // Whole seconds are enough here; the fraction is dropped, so mtime() afterwards returns a time
  // on a full second.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(old.time_since_epoch()).count();
  const timespec times[2] = {{secs, 0}, {secs, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// The entries of a folder other than `keep`.
inline std::vector<std::string> others(const fs::path& dir, const std::string& keep) {
  std::vector<std::string> out;
  // Looks at this folder alone, not at subfolders, and in no particular order. A folder that
  // doesn't exist throws.
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename() != keep) out.push_back(e.path().filename().string());
  }
  return out;
}

}  // namespace vexo::engine::provider::test
