#include "engine/tls/ech.hpp"

#include <gtest/gtest.h>

#include "core/encoding/base64.hpp"
#include "core/log/log.hpp"

namespace vexo::engine::tls {
namespace {

using Bytes = std::vector<std::uint8_t>;

void put16(Bytes& out, std::size_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// One ECHConfig of version 0xfe0d with `public_name`.
Bytes config(std::string_view public_name, std::uint8_t id = 1) {
  Bytes c;
  c.push_back(id);
  put16(c, 0x0020);  // X25519
  put16(c, 32);
  c.insert(c.end(), 32, 0xab);
  put16(c, 4);
  put16(c, 0x0001);
  put16(c, 0x0001);
  c.push_back(0);
  c.push_back(static_cast<std::uint8_t>(public_name.size()));
  c.insert(c.end(), public_name.begin(), public_name.end());
  put16(c, 0);
  Bytes out;
  put16(out, kEchConfigVersion);
  put16(out, c.size());
  out.insert(out.end(), c.begin(), c.end());
  return out;
}

Bytes other_version(std::uint16_t version, Bytes contents) {
  Bytes out;
  put16(out, version);
  put16(out, contents.size());
  out.insert(out.end(), contents.begin(), contents.end());
  return out;
}

Bytes list(std::initializer_list<Bytes> configs) {
  Bytes body;
  for (const auto& c : configs) body.insert(body.end(), c.begin(), c.end());
  Bytes out;
  put16(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::string b64(const Bytes& bytes) { return encoding::base64_encode(bytes); }

std::size_t count_logs(const log::CaptureSink& logs, log::Level level, std::string_view prefix) {
  std::size_t n = 0;
  for (const auto& e : logs.events()) n += e.level == level && e.message.starts_with(prefix);
  return n;
}

TEST(ResolveEchOption, Outcomes) {
  const Bytes good = config("public.example");
  const Bytes empty_name = config("", 2);
  const Bytes bad_utf8 = config("\xff\xfe", 3);
  const Bytes draft = other_version(0xfe0a, {1, 2, 3});
  Bytes truncated = list({good});
  truncated.pop_back();  // the list's length no longer matches: used as it is
  Bytes cut_inside = list({empty_name, good});
  cut_inside[cut_inside.size() - good.size() + 3] = 0xff;  // the second claims more than is there

  struct Case {
    const char* what;
    EchOptions options;
    EchSetting want;
    const char* info;  // prefix of the info line, or none
    bool warning;
  };
  const std::string name_prefix = "outbound `o`: ";
  const Case cases[] = {
      {"disabled", {false, b64(list({good}))}, EchNone{}, nullptr, false},
      {"no config is GREASE", {true, std::nullopt}, EchGrease{}, nullptr, false},
      {"all usable: unchanged", {true, b64(list({good, draft}))}, EchConfigList{list({good, draft})}, nullptr, false},
      {"one of two skipped",
       {true, b64(list({empty_name, draft, good}))},
       EchConfigList{list({draft, good})},
       "outbound `o`: skipped 1 ECH config(s) whose public_name is not a DNS name; using the rest",
       false},
      {"invalid UTF-8 skipped",
       {true, b64(list({good, bad_utf8}))},
       EchConfigList{list({good})},
       "outbound `o`: skipped 1 ECH config(s)",
       false},
      {"only one, unusable", {true, b64(list({empty_name}))}, EchNone{}, nullptr, true},
      // Another version is kept but not counted: still nothing usable.
      {"unusable beside another version", {true, b64(list({draft, empty_name}))}, EchNone{}, nullptr, true},
      {"wrong list length: as it arrived", {true, b64(truncated)}, EchConfigList{truncated}, nullptr, false},
      // The walk stops at the cut-short entry: one skipped, none kept.
      {"stops at a cut-short entry", {true, b64(cut_inside)}, EchNone{}, nullptr, true},
  };
  for (const auto& c : cases) {
    log::CaptureSink logs;
    auto got = resolve_ech_option(c.options, "o");
    ASSERT_TRUE(got) << c.what << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.what;
    EXPECT_EQ(count_logs(logs, log::Level::Info, c.info ? c.info : "outbound"), c.info ? 1u : 0u) << c.what;
    EXPECT_EQ(count_logs(logs, log::Level::Warn,
                         "outbound `o`: no config in ech-opts.config has a usable public_name (3x-ui writes it "
                         "empty), so no client can use this list; connecting WITHOUT ECH"),
              c.warning ? 1u : 0u)
        << c.what;
  }
  EXPECT_FALSE(resolve_ech_option({true, "not base64!"}, "o"));
}

TEST(ResolveEchOption, StockTlsRefusal) {
  const Bytes good = config("public.example");
  EXPECT_EQ(stock_tls_ech_refusal({false, std::nullopt}, "o"), std::nullopt);
  EXPECT_EQ(stock_tls_ech_refusal({true, b64(list({config("")}))}, "o"), std::nullopt);
  EXPECT_EQ(stock_tls_ech_refusal({true, std::nullopt}, "o"), "ech config: ECH is not available in this build");
  EXPECT_EQ(stock_tls_ech_refusal({true, b64(list({good}))}, "o"), "ech config: ECH is not available in this build");
  EXPECT_EQ(stock_tls_ech_refusal({true, "%%"}, "o"), "ech config: invalid base64 in ech-opts.config");
}

}  // namespace
}  // namespace vexo::engine::tls
