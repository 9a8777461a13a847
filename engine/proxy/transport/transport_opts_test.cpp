#include "engine/proxy/transport/transport_opts.hpp"
#include "engine/testing/yaml_test.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

namespace vexo::engine::proxy::transport {
namespace {

using ::testing::HasSubstr;
using namespace schema;  // NOLINT

using test_support::yaml;

TEST(TransportOpts, EmptyMappingsLoadWithEverythingAbsent) {
  EXPECT_EQ(read_ech_opts(yaml("{}")).value(), (EchOpts{false, std::nullopt}));
}

TEST(TransportOpts, OtherRecordsLoad) {
  auto reality = read_reality_opt(yaml("public-key: AAAA\nshort-id: 0a1b\nspider-x: /x"));
  ASSERT_TRUE(reality);
  EXPECT_EQ(*reality, (RealityOpt{"AAAA", "0a1b", std::nullopt, "/x"}));

  auto ech = read_ech_opts(yaml("[true]"));
  ASSERT_TRUE(ech) << ech.error().message;
  EXPECT_EQ(*ech, (EchOpts{true, std::nullopt}));
  auto ech_full = read_ech_opts(yaml("enable: true\nconfig: AEX+"));
  ASSERT_TRUE(ech_full);
  EXPECT_EQ(ech_full->config, "AEX+");
}

struct Refusal {
  const char* what;
  std::function<ReadResult<bool>(const YamlValue&)> read;
  const char* text;
  const char* message;  // a part of the reader's message
};

template <class F>
std::function<ReadResult<bool>(const YamlValue&)> check(F f) {
  return [f](const YamlValue& v) -> ReadResult<bool> {
    auto r = f(v);
    if (!r) return std::unexpected(r.error());
    return true;
  };
}

TEST(TransportOpts, Refusals) {
  const Refusal cases[] = {
      {"reality without short-id", check(read_reality_opt), "public-key: AAAA", "missing field `short-id`"},
      {"empty reality", check(read_reality_opt), "{}", "missing field `public-key`"},
      {"reality public-key as a number", check(read_reality_opt), "public-key: 1234\nshort-id: ab", "public-key"},
      {"ech enable as text", check(read_ech_opts), "enable: 'true'", "enable"},
      {"ech list too long", check(read_ech_opts), "[true, cfg, more]", "invalid length 3"},
  };
  for (const auto& c : cases) {
    auto r = c.read(yaml(c.text));
    ASSERT_FALSE(r) << c.what;
    EXPECT_THAT(r.error().message, HasSubstr(c.message)) << c.what;
    EXPECT_TRUE(r.error().mark.has_value()) << c.what;
  }
}

TEST(TransportOpts, SecretFormErrorsDoNotEchoTheValue) {
  auto r = read_reality_opt(yaml("public-key: 987654321\nshort-id: ab"));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message, HasSubstr("public-key"));
  EXPECT_THAT(r.error().message, ::testing::Not(HasSubstr("987654321")));
}

}  // namespace
}  // namespace vexo::engine::proxy::transport
