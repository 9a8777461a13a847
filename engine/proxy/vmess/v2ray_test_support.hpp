#pragma once
// Test support: Debian's v2ray as a VMess, Trojan or VLESS server on loopback
// (freedom outbound) on a free port, with its access log; over plain TCP,
// WebSocket or HTTP/2 ("http"), with or without TLS. Tests skip when v2ray
// is not installed.

#include <cstdint>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "engine/testing/loopback.hpp"
#include "engine/testing/peer_process.hpp"

namespace vexo::engine::proxy::vmess::v2ray_test {

inline constexpr const char* kUserId = "b831381d-6324-4d53-ad4f-8cda48b30811";
inline constexpr const char* kTrojanPassword = "zavira-v2ray-trojan";

struct V2rayInbound {
  std::string protocol = "vmess";  // or "trojan", "vless"
  int alter_id = 0;
  std::string network = "tcp";  // "tcp", "ws" or "http"
  bool tls = false;
  std::vector<std::string> alpn;  // of the TLS server
  // "ws"
  std::string ws_path = "/";
  std::map<std::string, std::string> ws_headers;
  int max_early_data = 0;
  std::string early_data_header;
  // "http"
  std::vector<std::string> http_hosts;
  std::string http_path = "/";
};

inline std::string json_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", \"" : "\"") + items[i] + "\"";
  return out + "]";
}

class V2rayServer {
 public:
  // The address the server listens on (before start): a test namespace may
  // open it to the addresses it gave its own loopback device.
  void listen_on(std::string address) { listen_ = std::move(address); }

  // Empty on success, else why the server is not there.
  std::string start(int alter_id, bool tls) {
    V2rayInbound inbound;
    inbound.alter_id = alter_id;
    inbound.tls = tls;
    return start(inbound);
  }

  std::string start(const V2rayInbound& in) {
    auto v2ray = test_support::require_program("v2ray", "v2ray");
    if (!v2ray) return v2ray.error();
    // Held until v2ray listens: a port only picked might be taken meanwhile
    // by a test beside this one (a peer on port 0 such as the VLESS
    // encryption oracle), whose listener the wait below would take for
    // v2ray's.
    const test_support::HeldLoopbackPort held;
    if (held.port() == 0) return "no loopback port to hold for v2ray";
    port_ = held.port();
    std::ostringstream stream;
    stream << R"(, "streamSettings": {"network": ")" << in.network << '"';
    if (in.tls) {
      auto certs = test_support::make_test_certificates(dir_.path());
      if (!certs) return certs.error();
      ca_file_ = certs->ca;
      stream << R"(, "security": "tls", "tlsSettings": {)";
      if (!in.alpn.empty()) stream << R"("alpn": )" << json_list(in.alpn) << ", ";
      stream << R"("certificates": [{"certificateFile": ")" << certs->cert.string() << R"(", "keyFile": ")"
             << certs->key.string() << R"("}]})";
    }
    if (in.network == "ws") {
      stream << R"(, "wsSettings": {"path": ")" << in.ws_path << R"(", "headers": {)";
      bool first = true;
      for (const auto& [name, value] : in.ws_headers) {
        stream << (first ? "" : ", ") << '"' << name << R"(": ")" << value << '"';
        first = false;
      }
      stream << "}";
      if (in.max_early_data > 0) {
        stream << R"(, "maxEarlyData": )" << in.max_early_data << R"(, "earlyDataHeaderName": ")"
               << in.early_data_header << '"';
      }
      stream << "}";
    } else if (in.network == "http") {
      stream << R"(, "httpSettings": {"path": ")" << in.http_path << '"';
      if (!in.http_hosts.empty()) stream << R"(, "host": )" << json_list(in.http_hosts);
      stream << "}";
    }
    stream << "}";
    std::string settings;
    if (in.protocol == "trojan") {
      settings = std::string(R"({"clients": [{"password": ")") + kTrojanPassword + R"("}]})";
    } else if (in.protocol == "vless") {
      settings = std::string(R"({"clients": [{"id": ")") + kUserId + R"("}], "decryption": "none"})";
    } else {
      settings = std::string(R"({"clients": [{"id": ")") + kUserId + R"(", "alterId": )" + std::to_string(in.alter_id) +
                 "}]}";
    }
    std::ostringstream conf;
    conf << R"({"log": {"loglevel": "warning", "access": ")" << access_log().string()
         << R"("}, "inbounds": [{"listen": ")" << listen_ << R"(", "port": )" << port_ << R"(, "protocol": ")"
         << in.protocol << R"(", "settings": )" << settings << stream.str()
         << R"(}], "outbounds": [{"protocol": "freedom"}]})";
    const auto file = dir_.write("config.json", conf.str());
    auto listening = process_.start_listening({*v2ray, "-config", file.string()}, port_);
    return listening ? std::string() : listening.error();
  }

  std::uint16_t port() const { return port_; }
  // The CA of the TLS server's certificate (for "localhost" and 127.0.0.1).
  const std::filesystem::path& ca_file() const { return ca_file_; }
  // One line per accepted connection, naming its destination.
  std::filesystem::path access_log() const { return dir_ / "access.log"; }
  std::string log() const { return process_.out(); }

 private:
  test_support::ScratchDir dir_{"v2ray"};
  test_support::PeerProcess process_{"v2ray", dir_.path()};
  std::uint16_t port_ = 0;
  std::string listen_ = "127.0.0.1";
  std::filesystem::path ca_file_;
};

}  // namespace vexo::engine::proxy::vmess::v2ray_test
