#pragma once
// For tests: nginx serving a folder over plain HTTP and over HTTPS on two
// free loopback ports, with a certificate of a test CA made by the openssl
// tool (or one the test brings). "/generate_204" answers 204 without a body,
// as a connectivity check does. A test may add locations of its own to the
// plain HTTP server (a reverse proxy to a peer of its own, say).

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/testing/loopback.hpp"
#include "engine/testing/peer_process.hpp"

namespace vexo::engine::test_support {

class Nginx {
 public:
  // Without `certificates` the peer makes a CA and a certificate for
  // "localhost" and 127.0.0.1 in `dir`; with them, it serves their
  // certificate and key.
  explicit Nginx(const std::filesystem::path& dir, std::optional<TestCertificates> certificates = std::nullopt)
      : dir_(dir), certificates_(std::move(certificates)), process_("nginx", dir) {}

  // Lines inside the plain HTTP server block, such as
  // "location /ws { proxy_pass http://127.0.0.1:1234; }"; before start().
  void add_http_config(std::string_view lines) {
    http_extra_ += lines;
    http_extra_ += "\n";
  }

  // Lines at the level of the "http" block, before the servers, such as a
  // "log_format" the servers' "access_log" lines name; before start().
  void add_http_block_config(std::string_view lines) {
    http_block_extra_ += lines;
    http_block_extra_ += "\n";
  }

  // Lines inside the HTTPS server block, and whether it speaks HTTP/2 (ALPN
  // h2), as a gRPC front does with "grpc_pass"; before start().
  void add_https_config(std::string_view lines, bool http2 = false) {
    https_extra_ += lines;
    https_extra_ += "\n";
    https_http2_ = https_http2_ || http2;
  }

  // Skips (the reason as the error) when nginx or openssl is missing.
  std::expected<void, std::string> start() {
    auto nginx = require_program("nginx", "nginx");
    if (!nginx) return std::unexpected(nginx.error());
    if (!certificates_) {
      auto made = make_test_certificates(dir_);
      if (!made) return std::unexpected(made.error());
      certificates_ = std::move(*made);
    }
    root_ = dir_ / "www";
    std::filesystem::create_directories(root_);
    // The ports were free a moment ago; a test running beside this one may
    // take one before nginx binds it, and nginx then ends: try new ones.
    std::expected<void, std::string> started;
    for (int attempt = 0; attempt < 3; ++attempt) {
      started = start_on(*nginx, free_loopback_port(), free_loopback_port());
      if (started || !process_.exited()) return started;
    }
    return started;
  }

 private:
  std::expected<void, std::string> start_on(const std::string& nginx, std::uint16_t http, std::uint16_t https) {
    http_port_ = http;
    https_port_ = https;
    const std::string d = dir_.string();
    const std::string conf = "daemon off;\nmaster_process off;\npid " + d + "/nginx.pid;\nerror_log " + d +
                             "/error.log;\n"
                             "events { worker_connections 64; }\n"
                             "http {\n access_log off;\n client_body_temp_path " +
                             d + "/cb;\n proxy_temp_path " + d +
                             "/px;\n"
                             " fastcgi_temp_path " +
                             d + "/fc;\n uwsgi_temp_path " + d + "/uw;\n scgi_temp_path " + d + "/sc;\n" +
                             http_block_extra_ + " server { listen 127.0.0.1:" + std::to_string(http_port_) +
                             "; root " + root_.string() +
                             ";\n"
                             "  location = /generate_204 { return 204; }\n" +
                             http_extra_ +
                             " }\n"
                             " server { listen 127.0.0.1:" +
                             std::to_string(https_port_) + (https_http2_ ? " ssl http2" : " ssl") + "; root " +
                             root_.string() +
                             ";\n"
                             "  location = /generate_204 { return 204; }\n" +
                             https_extra_ + "  ssl_certificate " + certificates_->cert.string() +
                             "; ssl_certificate_key " + certificates_->key.string() +
                             "; }\n"
                             "}\n";
    write_text(dir_ / "nginx.conf", conf);
    auto started = process_.start_listening({nginx, "-p", d, "-c", (dir_ / "nginx.conf").string()}, http_port_);
    if (!started) return started;
    return process_.wait_tcp(https_port_, std::chrono::seconds(15));
  }

 public:
  // "http://127.0.0.1:<port>/<name>" and its HTTPS twin.
  std::string http(std::string_view name) const {
    return "http://127.0.0.1:" + std::to_string(http_port_) + "/" + std::string(name);
  }
  std::string https(std::string_view name) const {
    return "https://127.0.0.1:" + std::to_string(https_port_) + "/" + std::string(name);
  }
  std::uint16_t http_port() const { return http_port_; }
  std::uint16_t https_port() const { return https_port_; }
  std::string error_log() const { return read_text(dir_ / "error.log"); }
  // Writes a served file.
  void serve(std::string_view name, std::string_view body) const { write_text(root_ / name, body); }
  const std::filesystem::path& root() const { return root_; }
  // The CA that signed the served certificate (after start).
  const std::filesystem::path& ca() const {
    static const std::filesystem::path none;
    return certificates_ ? certificates_->ca : none;
  }

 private:
  std::filesystem::path dir_;
  std::optional<TestCertificates> certificates_;
  std::filesystem::path root_;
  std::string http_block_extra_;
  std::string http_extra_;
  std::string https_extra_;
  bool https_http2_ = false;
  std::uint16_t http_port_ = 0;
  std::uint16_t https_port_ = 0;
  PeerProcess process_;
};

}  // namespace vexo::engine::test_support
