#include "engine/tls/ech.hpp"

#include <gtest/gtest.h>

#include "core/encoding/base64.hpp"
#include "core/log/log.hpp"
#include "engine/tls/ech_test_support.hpp"

namespace vexo::engine::tls {
namespace {

using namespace testing;

std::string b64(const Bytes& bytes) { return encoding::base64_encode(bytes); }

std::size_t count_logs(const log::CaptureSink& logs, log::Level level, std::string_view prefix) {
  std::size_t n = 0;
  for (const auto& e : logs.events()) n += e.level == level && e.message.starts_with(prefix);
  return n;
}

TEST(ResolveEchOption, Outcomes) {
  const Bytes good = ech_config("public.example");
  const Bytes empty_name = ech_config("", 2);
  const Bytes bad_utf8 = ech_config("\xff\xfe", 3);
  const Bytes draft = ech_entry(0xfe0a, {1, 2, 3});
  Bytes truncated = ech_list({good});
  truncated.pop_back();  // the list's length no longer matches: used as it is
  Bytes cut_inside = ech_list({empty_name, good});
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
      {"disabled", {false, b64(ech_list({good}))}, EchNone{}, nullptr, false},
      {"no config is GREASE", {true, std::nullopt}, EchGrease{}, nullptr, false},
      {"all usable: unchanged", {true, b64(ech_list({good, draft}))}, EchConfigList{ech_list({good, draft})}, nullptr, false},
      {"one of two skipped",
       {true, b64(ech_list({empty_name, draft, good}))},
       EchConfigList{ech_list({draft, good})},
       "outbound `o`: skipped 1 ECH config(s) whose public_name is not a DNS name; using the rest",
       false},
      {"invalid UTF-8 skipped",
       {true, b64(ech_list({good, bad_utf8}))},
       EchConfigList{ech_list({good})},
       "outbound `o`: skipped 1 ECH config(s)",
       false},
      {"only one, unusable", {true, b64(ech_list({empty_name}))}, EchNone{}, nullptr, true},
      // Another version is kept but not counted: still nothing usable.
      {"unusable beside another version", {true, b64(ech_list({draft, empty_name}))}, EchNone{}, nullptr, true},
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

}  // namespace
}  // namespace vexo::engine::tls
