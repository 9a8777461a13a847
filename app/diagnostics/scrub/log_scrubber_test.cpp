#include "app/diagnostics/scrub/log_scrubber.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vexo::app::diagnostics {
namespace {

using Targets = std::vector<bridge::RedactionTarget>;

QString scrub_text(const char* s) { return QString::fromUtf8(s); }

const QString kDropped = scrub_text("⟨line removed: failed scrub verification⟩");

struct Row {
  const char* in;
  const char* out;
  int count;
};

void expectRows(LogScrubber& scrubber, const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    const ScrubResult r = scrubber.scrubLine(scrub_text(row.in));
    EXPECT_EQ(r.text, scrub_text(row.out)) << row.in;
    EXPECT_EQ(r.redactedCount, row.count) << row.in;
    EXPECT_EQ(r.droppedLines, 0) << row.in;
  }
}

TEST(LogScrubber, NormalModeMasksSecretsAddressesAndUrlCredentials) {
  LogScrubber scrubber(Targets{{"hunter2hunter2", "password"}});
  const ScrubResult r = scrubber.scrubLine(
      scrub_text("GET https://user:pa55@203.0.113.5/x from 8.8.8.8 via 192.168.1.10 at 12:30:45 key hunter2hunter2 "
                 "ua VexoZavira/1.0.8.14"));
  EXPECT_EQ(r.text, scrub_text("GET https://<redacted>@<ip>/x from <ip> via 192.168.1.10 at 12:30:45 key <password-1> "
                               "ua VexoZavira/<ip>"));
  EXPECT_EQ(r.redactedCount, 1);
  EXPECT_EQ(r.droppedLines, 0);
}

TEST(LogScrubber, NormalModeCountsOnlyTargetsAndLeavesHostsAndRules) {
  LogScrubber scrubber(Targets{});
  expectRows(scrubber, {
                           {"mail ops@example.com now", "mail <redacted> now", 0},
                           // The user name stays: the e-mail rule takes password, "@" and host.
                           {"GET https://user:pw@example.com/x", "GET https://user:<redacted>/x", 0},
                           {"tok QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo0NTY3ODkw_x-y ok", "tok <redacted> ok", 0},
                           {"short ABCDEFGHIJKLMNOPQRSTUVWXYZ01234 ok", "short ABCDEFGHIJKLMNOPQRSTUVWXYZ01234 ok", 0},
                           {"dial vpn.example.com:443 by DomainSuffix(example.com)",
                            "dial vpn.example.com:443 by DomainSuffix(example.com)", 0},
                       });
}

TEST(LogScrubber, LocalAddressesStayAndOthersBecomeIp) {
  LogScrubber scrubber(Targets{});
  expectRows(scrubber,
             {
                 {"192.168.1.10 10.0.0.1 172.20.0.5 100.100.1.1 127.0.0.1 169.254.3.4 0.1.2.3",
                  "192.168.1.10 10.0.0.1 172.20.0.5 100.100.1.1 127.0.0.1 169.254.3.4 0.1.2.3", 0},
                 {"172.32.0.1 8.8.8.8 100.128.0.1 192.168.1.256 1.0.8.14", "<ip> <ip> <ip> <ip> <ip>", 0},
                 {"at 12:30:45 and 12:30", "at 12:30:45 and 12:30", 0},
                 {"[::1]:53 fe80::1 2001:db8:0:0:1:2:3:4 a:b:c:d:e a:b:c:d", "[<ip>]:53 <ip> <ip> <ip> a:b:c:d", 0},
             });
}

TEST(LogScrubber, TargetsLongestFirstAndOnePlaceholderPerValueForTheScrubbersLife) {
  LogScrubber scrubber(Targets{{"pass", "password"}, {"passphrase-x", "password"}, {"srv.example.net", "server"}});
  expectRows(scrubber, {
                           {"passphrase-x then pass and pass", "<password-1> then <password-2> and <password-2>", 3},
                           {"to srv.example.net with pass", "to <server-1> with <password-2>", 2},
                       });
  // A new scrubber numbers from 1 again.
  LogScrubber next(Targets{{"pass", "password"}});
  EXPECT_EQ(next.scrubLine(scrub_text("pass")).text, scrub_text("<password-1>"));
}

TEST(LogScrubber, StrictModeHostsKeepOnlyServiceHostsAndFileNames) {
  LogScrubber scrubber(Targets{}, true);
  expectRows(
      scrubber,
      {
          {"dial vpn.example.com:443 failed", "dial <host-1> failed", 1},
          // Same host in other letters: the same placeholder; the path hidden.
          {"GET VPN.Example.com/api/v1?id=7 and edge.example.org/", "GET <host-1>/<path> and <host-2>/", 2},
          // Our own hosts keep letter case and port, but not their path.
          {"check www.gstatic.com:80/generate_204 GitHub.com/", "check www.gstatic.com:80/<path> GitHub.com/", 0},
          {"load config.yaml, rules.json and core/engine.cpp", "load config.yaml, rules.json and core/engine.cpp", 0},
          // ".so" is a file only right after a path separator.
          {"dlopen /usr/lib/libtun.so and C:\\x\\wintun.so", "dlopen /usr/lib/libtun.so and C:\\x\\wintun.so", 0},
          {"peer libtun.so answered", "peer <host-3> answered", 1},
          {"resolve пример.рф and xn--e1afmkfd.xn--p1ai", "resolve <host-4> and <host-5>", 2},
          {"v1.2 is a version, 1.0.8.14 an address", "v1.2 is a version, <ip> an address", 0},
      });
}

TEST(LogScrubber, StrictModeHidesRulePayloadsAndCountsUnicodeMail) {
  LogScrubber scrubber(Targets{}, true);
  expectRows(scrubber, {
                           {"match DomainSuffix(example.com) GeoSite(category-ads) ProcessPath(C:\\a b.exe)",
                            "match DomainSuffix(<rule>) GeoSite(<rule>) ProcessPath(<rule>)", 0},
                           {"rule DOMAIN-SUFFIX,example.org,Proxy and GEOSITE,cn and RULE-SET,ads)",
                            "rule DOMAIN-SUFFIX,<rule>,Proxy and GEOSITE,<rule> and RULE-SET,<rule>)", 0},
                           {"from иван@почта.рф", "from <redacted>", 1},
                           {"GET https://user:pw@example.com/x", "GET https://user:<redacted>/x", 1},
                       });
}

TEST(LogScrubber, LinesAreVerifiedJoinedAndCounted) {
  // "ip=<ip>" only appears once the address is masked: the line never leaves.
  LogScrubber scrubber(Targets{{"hunter2hunter2", "password"}, {"ip=<ip>", "token"}});
  const ScrubResult r = scrubber.scrubLines(QStringList{
      scrub_text("key hunter2hunter2"),
      scrub_text("ip=8.8.8.8 hunter2hunter2"),
      scrub_text("plain"),
  });
  EXPECT_EQ(r.text, scrub_text("key <password-1>\n") + kDropped + scrub_text("\nplain"));
  EXPECT_EQ(r.redactedCount, 2);
  EXPECT_EQ(r.droppedLines, 1);

  EXPECT_EQ(scrubber.scrubLines(QStringList{}), ScrubResult{});
  const std::vector<std::string> stored{"a hunter2hunter2", "b"};
  EXPECT_EQ(scrubber.scrubLines(stored).text, scrub_text("a <password-1>\nb"));
}

TEST(LogScrubber, ASecretThatIsAWordOfAPlaceholderKeepsTheLine) {
  // A password "password" or a tunnel named "host" is shown by no
  // placeholder: the lines that held them stay.
  LogScrubber scrubber(Targets{{"password", "password"}, {"host", "name"}}, true);
  const ScrubResult r = scrubber.scrubLines(QStringList{
      scrub_text("auth with password failed"),
      scrub_text("tunnel host via vpn.example.com"),
  });
  EXPECT_EQ(r.text, scrub_text("auth with <password-1> failed\ntunnel <name-1> via <host-1>"));
  EXPECT_EQ(r.droppedLines, 0);
  EXPECT_EQ(r.redactedCount, 3);
}

}  // namespace
}  // namespace vexo::app::diagnostics
