#include "core/zavira_url_parser/share_link.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/zavira_url_parser/common/link_common.hpp"
#include "core/zavira_url_parser/hysteria2_link.hpp"
#include "core/zavira_url_parser/shadowsocks_link.hpp"
#include "core/zavira_url_parser/trojan_link.hpp"
#include "core/zavira_url_parser/tuic_link.hpp"
#include "core/zavira_url_parser/vless_link.hpp"
#include "core/zavira_url_parser/vmess_link.hpp"
#include "core/zavira_url_parser/vpn_link.hpp"
#include "core/zavira_url_parser/wireguard_link.hpp"
#include "engine/config/load_config.hpp"
#include "engine/lib/protocols.hpp"

namespace vexo::core::zavira_url_parser {
namespace {

const bool kRegistered = (engine::lib::register_protocols(), true);

using Reader = std::expected<std::string, records::WgError> (*)(std::string_view);

// Keys made with wg genkey / wg pubkey for this test.
constexpr std::string_view kWgPrivate = "KNTavN5QFk%2FxoA70i5DrGgDovrDpX%2Bz9uKb1KYUwDEo%3D";
constexpr std::string_view kWgPublic = "846CAtTCoB2S63FYZyPr7TUM9%2BH9d2XUjLf%2F3q3HGnU%3D";

struct Dispatch {
  std::string link;
  Reader reader;
};

TEST(ShareLink, EachSchemeGoesToItsReaderAndTheProxyLoads) {
  ASSERT_TRUE(kRegistered);
  const std::string wg = std::string(kWgPrivate) + "@198.51.100.7:51820?publickey=" + std::string(kWgPublic) +
                         "&address=10.8.0.2/32";
  const Dispatch cases[] = {
      {"vless://0f9d8a3e-6b7c-4d2e-9a1b-2c3d4e5f6a7b@vless.example:443?security=tls&sni=vless.example#v",
       parse_vless_link},
      {"vmess://0f9d8a3e-6b7c-4d2e-9a1b-2c3d4e5f6a7b@vmess.example:443?security=none#m", parse_vmess_link},
      // {"v":"2","ps":"m","add":"vmess.example","port":"443","id":"0f9d8a3e-6b7c-4d2e-9a1b-2c3d4e5f6a7b","aid":"0"}
      {"vmess://eyJ2IjoiMiIsInBzIjoibSIsImFkZCI6InZtZXNzLmV4YW1wbGUiLCJwb3J0IjoiNDQzIiwiaWQiOiIwZjlkOGEzZS02YjdjLTRkMmUtOWExYi0yYzNkNGU1ZjZhN2IiLCJhaWQiOiIwIn0",
       parse_vmess_link},
      {"ss://YWVzLTI1Ni1nY206czNjcmV0LXBhc3NAc3MuZXhhbXBsZTo4Mzg4#Tokyo", parse_ss_link},
      {"trojan://pass@trojan.example:443?sni=trojan.example#t", parse_trojan_link},
      {"hysteria2://pass@hy.example:443?sni=hy.example#h", parse_hysteria2_link},
      {"hy2://pass@hy.example:443?sni=hy.example#h", parse_hysteria2_link},
      {"tuic://0f9d8a3e-6b7c-4d2e-9a1b-2c3d4e5f6a7b:pass@tuic.example:443?sni=tuic.example#u", parse_tuic_link},
      {"wireguard://" + wg + "#w", parse_wireguard_link},
      {"wg://" + wg + "#w", parse_wireguard_link},
  };
  for (const Dispatch& c : cases) {
    SCOPED_TRACE(c.link);
    auto config = parse_share_link(c.link);
    ASSERT_TRUE(config.has_value()) << config.error().display();
    EXPECT_EQ(config, c.reader(c.link));
    // White space around the link is ignored, also by the VMess payload form.
    EXPECT_TRUE(is_share_link("  " + c.link + "\r\n"));
    EXPECT_EQ(parse_share_link("  " + c.link + "\r\n"), config);
    EXPECT_EQ(parse_share_link("\u3000" + c.link + "\n"), config);
    auto proxy = proxy_mapping(c.link);
    ASSERT_TRUE(proxy.has_value()) << proxy.error().display();
    EXPECT_EQ(mapping_text(*proxy, "name"), "PROXY");
    auto loaded = engine::config::load_config(engine::config::ConfigText{*config});
    EXPECT_TRUE(loaded.has_value()) << loaded.error().display();
  }
}

TEST(ShareLink, TheSameProxyUnderEitherName) {
  const std::string wg = std::string(kWgPrivate) + "@198.51.100.7:51820?publickey=" + std::string(kWgPublic) +
                         "&address=10.8.0.2/32";
  EXPECT_EQ(parse_share_link("hy2://pass@hy.example:443"), parse_share_link("hysteria2://pass@hy.example:443"));
  EXPECT_EQ(parse_share_link("wg://" + wg), parse_share_link("wireguard://" + wg));
}

TEST(ShareLink, VpnPayloadsGoToTheConfigurationTextReader) {
  const std::string link = "vpn://bm90IGEgcGF5bG9hZA";
  EXPECT_EQ(parse_share_link(link), parse_config_text(link));
}

TEST(ShareLink, OtherSchemesAndCapitalsAreUnknown) {
  for (std::string_view link : {"VLESS://x@example.com:443", "Trojan://p@example.com:443", "socks5://example.com:1080",
                                "http://example.com", "", "   ", "vless:/x@example.com:443", "example.com:443"}) {
    SCOPED_TRACE(link);
    auto config = parse_share_link(link);
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error(), records::WgError::ProtocolUrlParse("unknown protocol scheme"));
    EXPECT_EQ(proxy_mapping(link).error(), config.error());
    EXPECT_FALSE(is_share_link(link));
  }
}

}  // namespace
}  // namespace vexo::core::zavira_url_parser
