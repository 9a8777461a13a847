#pragma once
// Test support: Debian's v2ray as a VMess server on loopback (freedom
// outbound) on a free port, with its access log. Tests skip when v2ray is
// not installed.

#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>

#include "engine/testing/loopback.hpp"
#include "engine/testing/peer_process.hpp"

namespace vexo::engine::proxy::vmess::v2ray_test {

inline constexpr const char* kUserId = "b831381d-6324-4d53-ad4f-8cda48b30811";

class V2rayServer {
 public:
  // Empty on success, else why the server is not there.
  std::string start(int alter_id, bool tls) {
    auto v2ray = test_support::require_program("v2ray", "v2ray");
    if (!v2ray) return v2ray.error();
    port_ = test_support::free_loopback_port();
    std::string stream_settings;
    if (tls) {
      auto certs = test_support::make_test_certificates(dir_.path());
      if (!certs) return certs.error();
      stream_settings = R"(, "streamSettings": {"network": "tcp", "security": "tls", "tlsSettings": {"certificates": [{"certificateFile": ")" +
                        certs->cert.string() + R"(", "keyFile": ")" + certs->key.string() + R"("}]}})";
    }
    std::ostringstream conf;
    conf << R"({"log": {"loglevel": "warning", "access": ")" << access_log().string() << R"("}, "inbounds": [{"listen": "127.0.0.1", "port": )" << port_
         << R"(, "protocol": "vmess", "settings": {"clients": [{"id": ")" << kUserId << R"(", "alterId": )"
         << alter_id << "}]}" << stream_settings << R"(}], "outbounds": [{"protocol": "freedom"}]})";
    const auto file = dir_.write("config.json", conf.str());
    auto listening = process_.start_listening({*v2ray, "-config", file.string()}, port_);
    return listening ? std::string() : listening.error();
  }

  std::uint16_t port() const { return port_; }
  // One line per accepted connection, naming its destination.
  std::filesystem::path access_log() const { return dir_ / "access.log"; }

 private:
  test_support::ScratchDir dir_{"v2ray"};
  test_support::PeerProcess process_{"v2ray", dir_.path()};
  std::uint16_t port_ = 0;
};

}  // namespace vexo::engine::proxy::vmess::v2ray_test
