// Every preset function called through the real dispatchers of the loaded
// library with well-formed arguments: none may answer "not implemented".
// The downloads go to a closed loopback port, so nothing leaves the host.

#include <string_view>

#include "core/lib/api_calls_test_support.hpp"

namespace {

using namespace vexo::test_support;

class PresetsApiCallsTest : public ApiCallsTest {
 protected:
  // A preset in the byte format: one rule, one fixed DNS answer.
  static Args preset_arg(std::string_view name) {
    Args a;
    a.text(name).text("from the dlopen test").none().none().none().none().text("proxy");
    a.text("https://geo.test/Country.mmdb").text("https://geo.test/geosite.dat").none().flag(false);
    a.i32(1).text("ads.example").text("block");
    a.i32(1).text("router.lan").text("192.168.1.1");
    a.texts({"127.0.0.1"}).texts({}).flag(false).flag(false).none();
    return a;
  }
};

TEST_F(PresetsApiCallsTest, EveryPresetFunctionAnswers) {
  answered("init_state", Args{}.flag(false));
  const std::string_view yaml =
      "name: Shipped\ndefault: direct\ngeoip_url: https://geo.test/Country.mmdb\n"
      "geosite_url: https://geo.test/geosite.dat\nrules: []\ncatalog_version: 1\n";

  EXPECT_EQ(answered("save_preset", preset_arg("Mine")).at(0), 0);
  EXPECT_EQ(answered("list_presets").at(0), 0);
  EXPECT_EQ(answered("read_preset", Args{}.text("Mine")).at(0), 0);
  EXPECT_EQ(answered("duplicate_preset", Args{}.text("Mine").text("Copy")).at(0), 0);
  EXPECT_EQ(answered("set_preset_ai_via_comss", Args{}.text("Copy").flag(true)).at(0), 0);
  EXPECT_EQ(answered("delete_preset", Args{}.text("Copy")).at(0), 0);
  EXPECT_EQ(answered("install_yaml_as_preset", Args{}.text(yaml).none().some_text("shipped")).at(0), 0);
  EXPECT_EQ(answered("install_subscription_preset",
                     Args{}.text(yaml).text("Sub").text("sub-1").u8(1).u64(1700000000).text("f00d"))
                .at(0),
            0);
  const std::string_view clash = "rules:\n  - DOMAIN,ads.example,REJECT\n  - MATCH,DIRECT\n";
  EXPECT_EQ(answered("convert_clash_yaml_to_preset", Args{}.text(clash).none()).at(0), 0);
  const std::string_view happ =
      R"({"Name":"Happ","Geoipurl":"","Geositeurl":"https://geo.test/geosite.dat","DirectSites":["d.example"]})";
  EXPECT_EQ(answered("import_happ_preset", Args{}.text(happ)).at(0), 0);
  answered("clear_shipped_preset_dns");
  // Failures, answered as WgError: a closed port and a preset without a source.
  EXPECT_EQ(answered("add_preset_from_url", Args{}.text("http://127.0.0.1:9/p.yaml")).at(0), 1);
  EXPECT_EQ(answered("update_preset", Args{}.text("Mine")).at(0), 1);
}

}  // namespace
