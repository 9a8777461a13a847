#include "engine/tls/ech.hpp"

#include <gtest/gtest.h>

#include "base/encoding/base64.hpp"
#include "base/log/log.hpp"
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

// GCC 12 at -O3 reads the table's destruction as a read of an unset
// optional's flag; every entry's options are set by its initialiser.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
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
      {"all usable: unchanged",
       {true, b64(ech_list({good, draft}))},
       EchConfigList{ech_list({good, draft})},
       nullptr,
       false},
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
#pragma GCC diagnostic pop

// A version-0xfe0d configuration with every field chosen.
struct ConfigFields {
  std::uint8_t id = 1;
  std::uint16_t kem = 0x0020;
  std::size_t key_size = 32;
  std::vector<EchCipherSuite> suites = {{0x0001, 0x0001}};
  std::uint8_t maximum_name_length = 0;
  std::string public_name = "public.example";
  std::vector<EchConfigExtension> extensions;
};
Bytes config_of(const ConfigFields& f) {
  Bytes c = {f.id};
  put16(c, f.kem);
  put16(c, f.key_size);
  c.insert(c.end(), f.key_size, 0x5a);
  put16(c, 4 * f.suites.size());
  for (const auto& suite : f.suites) {
    put16(c, suite.kdf);
    put16(c, suite.aead);
  }
  c.push_back(f.maximum_name_length);
  c.push_back(static_cast<std::uint8_t>(f.public_name.size()));
  c.insert(c.end(), f.public_name.begin(), f.public_name.end());
  Bytes extensions;
  for (const auto& e : f.extensions) {
    put16(extensions, e.type);
    put16(extensions, e.body.size());
    extensions.insert(extensions.end(), e.body.begin(), e.body.end());
  }
  put16(c, extensions.size());
  c.insert(c.end(), extensions.begin(), extensions.end());
  return ech_entry(0xfe0d, c);
}

TEST(EchConfigList, ReadsEveryFieldOfEachConfiguration) {
  ConfigFields first;
  first.id = 9;
  first.suites = {{0x0001, 0x0002}, {0x0001, 0x0003}};
  first.maximum_name_length = 40;
  first.public_name = "cover.example";
  first.extensions = {{0x1234, {'a', 'b'}}, {0x8001, {}}};
  const Bytes one = config_of(first);
  const Bytes two = config_of({});
  const auto configs = parse_ech_config_list(ech_list({one, ech_entry(0xfe0a, {1, 2}), two}));
  ASSERT_TRUE(configs) << configs.error();
  ASSERT_EQ(configs->size(), 2u);  // the other version is passed over
  const EchConfig& c = configs->front();
  EXPECT_EQ(c.config_id, 9);
  EXPECT_EQ(c.kem_id, 0x0020);
  EXPECT_EQ(c.public_key, Bytes(32, 0x5a));
  EXPECT_EQ(c.cipher_suites, first.suites);
  EXPECT_EQ(c.maximum_name_length, 40);
  EXPECT_EQ(c.public_name, "cover.example");
  EXPECT_EQ(c.extensions, first.extensions);
  EXPECT_EQ(c.encoded, one);
  EXPECT_EQ(configs->back().encoded, two);

  Bytes broken_extensions = one;
  broken_extensions[broken_extensions.size() - 7] = 0x09;  // the first extension claims more than is there
  for (const Bytes& bad : {ech_list({two, broken_extensions}), Bytes{0x00}, Bytes{0x00, 0x00}}) {
    EXPECT_FALSE(parse_ech_config_list(bad));
  }
}

TEST(EchConfigList, ChoosesTheFirstUsableConfiguration) {
  const auto with = [](std::uint8_t id, auto change) {
    ConfigFields f;
    f.id = id;
    change(f);
    return config_of(f);
  };
  const Bytes usable = with(2, [](ConfigFields&) {});
  struct Case {
    const char* what;
    Bytes first;
    std::uint8_t chosen_id;
    std::uint16_t chosen_aead;
  };
  const Case cases[] = {
      {"usable first", with(1, [](ConfigFields&) {}), 1, 0x0001},
      {"ChaCha20-Poly1305 after an unknown AEAD",
       with(1,
            [](ConfigFields& f) {
              f.suites = {{1, 2}, {1, 3}};
            }),
       1, 0x0003},
      {"other KEM", with(1, [](ConfigFields& f) { f.kem = 0x0010; }), 2, 0x0001},
      {"short key", with(1, [](ConfigFields& f) { f.key_size = 31; }), 2, 0x0001},
      {"other KDF only",
       with(1,
            [](ConfigFields& f) {
              f.suites = {{2, 1}};
            }),
       2, 0x0001},
      {"mandatory extension",
       with(1,
            [](ConfigFields& f) {
              f.extensions = {{0x8001, {}}};
            }),
       2, 0x0001},
      {"optional extension",
       with(1,
            [](ConfigFields& f) {
              f.extensions = {{0x0001, {7}}};
            }),
       1, 0x0001},
      {"no public name", with(1, [](ConfigFields& f) { f.public_name.clear(); }), 2, 0x0001},
      {"an address as public name", with(1, [](ConfigFields& f) { f.public_name = "192.0.2.1"; }), 2, 0x0001},
  };
  for (const auto& c : cases) {
    auto choice = choose_ech_config(ech_list({c.first, usable}));
    ASSERT_TRUE(choice) << c.what << ": " << choice.error();
    EXPECT_EQ(choice->config.config_id, c.chosen_id) << c.what;
    EXPECT_EQ(choice->suite.aead, c.chosen_aead) << c.what;
  }
  auto none = choose_ech_config(ech_list({with(1, [](ConfigFields& f) { f.kem = 0x0010; })}));
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().starts_with("ech config: none of the 1 ECH configuration(s) is usable")) << none.error();
}

}  // namespace
}  // namespace vexo::engine::tls
