/*
 * Checks the bridge's function table from the outside, by sending encoded arguments through it and
 * comparing the reply bytes. The helpers look an entry up by name, decode its arguments into a
 * Work and run that in the entry's mode; a reply starts with 00 for success or 01 for an error,
 * followed by the value. The first tests hold the core's table against the copy generated for the
 * UI, including the hash over both functions and records. The later ones call real functions, and
 * those that store something share one state folder in this process, so each starts from a fresh
 * one and removes it at the end.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>

#include "app/bridge/bridge_api_table.generated.hpp"
#include "core/bridge/api_impl.hpp"
#include "core/bridge/bridge_contract.hpp"
#include "core/bridge/handle_registry.hpp"
#include "core/bridge/wire.hpp"
#include "core/bridge/wire_types.hpp"
#include "core/api/state_test_support.hpp"
#include "core/records/state_dir.hpp"
#include "engine/testing/async_test.hpp"

namespace vexo::bridge {
namespace {

using engine::test_support::hex;

// The reference points into the table itself. An unknown name throws, so a misspelt test fails at
// once instead of running some other entry.
const FunctionEntry& entry(std::string_view name) {
  for (const auto& e : api_functions())
    if (e.name == name) return e;
  throw std::runtime_error("no entry " + std::string(name));
}

// Decodes `args` for the named function and runs its Work in its mode.
Bytes call(std::string_view name, const Bytes& args = {}) {
  // Decoding happens in full before anything runs, which is why the tests of bad arguments can
  // stop at decode. A Work carries one of two callables: run_async for Async entries, run for Sync
  // and Pool ones. Pool entries therefore run on the test's own thread here.
  const auto& e = entry(name);
  WireReader reader(args);
  Work work = e.decode(reader);
  if (e.mode == Mode::Async) {
    EXPECT_FALSE(work.run);
    return engine::test_support::run(work.run_async());
  }
  EXPECT_FALSE(work.run_async);
  return work.run();
}

// On the wire a text is a four-byte little-endian length and then its bytes: "Ann" is 03 00 00 00
// 41 6e 6e.
Bytes text_bytes(std::string_view s) {
  WireWriter w;
  w.write_text(s);
  return w.take();
}

Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(ApiTable, IdsNumberTheNamesInByteOrder) {
  const auto fns = api_functions();
  // Adding or removing a function changes this count, the ids after it in name order and the
  // counts by mode below, so they have to be updated together.
  ASSERT_EQ(fns.size(), 128u);
  for (std::size_t i = 0; i < fns.size(); ++i) {
    EXPECT_EQ(fns[i].id, static_cast<std::int32_t>(i + 1));
    EXPECT_NE(fns[i].decode, nullptr);
    if (i) {
      // Strictly less also rules out duplicate names. Byte order puts capitals before small
      // letters, so the ZaviraHandle methods come first.
      EXPECT_LT(fns[i - 1].name, fns[i].name);
    }
  }
  EXPECT_EQ(fns.front().name, "ZaviraHandle_backend_kind");
  EXPECT_EQ(fns.back().name, "validate_clash_yaml");
}

TEST(ApiTable, ModesAndKnownEntries) {
  std::map<Mode, int> counts;
  for (const auto& e : api_functions()) ++counts[e.mode];
  // The three counts add up to the whole table: 19 + 37 + 72 = 128.
  EXPECT_EQ(counts[Mode::Sync], 19);
  EXPECT_EQ(counts[Mode::Async], 37);
  EXPECT_EQ(counts[Mode::Pool], 72);

  struct Case {
    std::int32_t id;
    std::string_view name;
    Mode mode;
  };
  for (const Case& c :
       {Case{1, "ZaviraHandle_backend_kind", Mode::Sync}, Case{15, "ZaviraHandle_tun_luid", Mode::Async},
        Case{57, "get_app_state", Mode::Pool}, Case{59, "greet", Mode::Sync}, Case{98, "set_active_preset", Mode::Pool},
        Case{126, "tun_helper_status", Mode::Async}, Case{128, "validate_clash_yaml", Mode::Pool}}) {
    // Ids start at 1 and the table at 0, so id 57 is found at index 56.
    const auto& e = api_functions()[c.id - 1];
    EXPECT_EQ(e.name, c.name);
    EXPECT_EQ(e.mode, c.mode) << c.name;
  }
}

TEST(ApiTable, UiSideCarriesTheSameTableAndHash) {
  namespace ui = vexo::app::bridge;
  ASSERT_EQ(ui::kApiFunctions.size(), api_functions().size());
  const std::map<Mode, std::string_view> words{{Mode::Sync, "sync"}, {Mode::Async, "async"}, {Mode::Pool, "pool"}};
  for (std::size_t i = 0; i < ui::kApiFunctions.size(); ++i) {
    const auto& u = ui::kApiFunctions[i];
    const auto& c = api_functions()[i];
    EXPECT_EQ(u.id, c.id);
    EXPECT_EQ(u.name, c.name);
    EXPECT_EQ(u.mode, words.at(c.mode)) << c.name;
  }
  EXPECT_EQ(ui::kApiContentHash, api_content_hash());
  // Asking twice must give the same value.
  EXPECT_EQ(api_content_hash(), api_content_hash());

  // The hash is FNV-1a over the table's canonical lines and then the record
  // types' lines, so it is the same for every build of the same definitions
  // and moves with a change to a record as well as to a function.
  std::vector<std::string> lines;
  // Each function becomes one line, name|mode|args|result|fails, so a change to any of these parts
  // moves the hash.
  for (const auto& u : ui::kApiFunctions)
    lines.push_back(std::string(u.name) + "|" + std::string(u.mode) + "|" + std::string(u.args) + "|" +
                    std::string(u.result) + "|" + std::string(u.fails));
  for (const auto& record : ui::kApiRecordLines) lines.emplace_back(record);
  // The offset basis of 32-bit FNV-1a; the multiplier below is its prime.
  std::uint32_t h = 2166136261u;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The line break separates and does not end: the last line gets none. One more or less would
    // give another hash.
    if (i + 1 < lines.size()) lines[i] += '\n';
    // Unsigned, because a signed char of 0x80 or above would be sign-extended and disturb the
    // upper bits of the hash.
    for (unsigned char ch : lines[i]) {
      // The xor comes before the multiplication; the other order would be plain FNV-1.
      h ^= ch;
      h *= 16777619u;
    }
  }
  // The hash is carried as a signed number with the same bits, so 2166136261 would appear as
  // -2128831035.
  EXPECT_EQ(static_cast<std::int32_t>(h), api_content_hash());
  ASSERT_FALSE(ui::kApiRecordLines.empty());
  EXPECT_EQ(ui::kApiRecordLines.front(), "enum AllowLanMode: never always auto");

  // A few rows as the wire carries them.
  EXPECT_EQ(ui::kApiFunctions[3].args, "text; ConnectZaviraInput; bool");
  EXPECT_EQ(ui::kApiFunctions[22].args, "list of (text, list of text)");
  EXPECT_EQ(ui::kApiFunctions[54].fails, "text");
  // Index 97 is id 98, set_active_preset, whose optional text is exercised further down.
  EXPECT_EQ(ui::kApiFunctions[97].args, "optional text");
  EXPECT_EQ(ui::kApiFunctions[124].args, "list of (text, text); stream of SubscriptionDelay");
}

// Whether each id has its implementation, known at compile time.
template <std::size_t... I>
constexpr std::array<bool, sizeof...(I)> implemented_ids(std::index_sequence<I...>) {
  // Shifts the sequence 0, 1, 2 to the ids 1, 2, 3, so the entry for an id sits at id - 1.
  return {api::Implemented<static_cast<int>(I) + 1>...};
}

TEST(ApiTable, EveryFunctionHasItsImplementation) {
  namespace ui = vexo::app::bridge;
  // constexpr has the answers worked out by the compiler; the loop then reports each missing
  // function by name.
  constexpr auto implemented = implemented_ids(std::make_index_sequence<ui::kApiFunctions.size()>{});
  for (const auto& f : ui::kApiFunctions) EXPECT_TRUE(implemented[f.id - 1]) << f.name;
}

TEST(ApiTable, ArgumentsAreCheckedBeforeTheCall) {
  const Bytes extra_byte_bytes = hex("00 00 00 00 ff");  // the reader only views it
  WireReader extra_byte(extra_byte_bytes);
  // The last byte is left over once the argument has been read. The throw comes from decode, so no
  // Work exists and no preset is touched.
  EXPECT_THROW(entry("delete_preset").decode(extra_byte), WireError);
}

TEST(ApiTable, HandleMethodReadsItsHandleAndGivesItsReferenceBack) {
  WireWriter result;
  ZaviraHandle tunnel;
  tunnel.backend_kind = 2;
  // Registering leaves the handle with one reference, the one dropped by hand at the end.
  const std::uint64_t id = register_handle(std::move(tunnel), result);
  // The UI adds one reference for the argument; the call gives it back.
  ASSERT_TRUE(handle_registry().increment(id));
  WireWriter args;
  args.write_u64(id);
  // 00 for success, then backend_kind 2 as a little-endian 32-bit number.
  EXPECT_EQ(call("ZaviraHandle_backend_kind", args.take()), hex("00 02000000"));
  // The count went from 1 to 2 for the argument and back to 1. Another value would mean that the
  // call leaked a reference or took one too many.
  EXPECT_EQ(handle_registry().count(id), 1u);
  EXPECT_TRUE(handle_registry().decrement(id));
  EXPECT_EQ(handle_registry().count(id), 0u);
  // A released id is refused while decoding, never reached.
  WireWriter stale;
  stale.write_u64(id);
  const Bytes stale_bytes = stale.take();
  WireReader reader(stale_bytes);
  EXPECT_THROW(entry("ZaviraHandle_backend_kind").decode(reader), WireError);
}

TEST(ApiTable, GreetAnswersFromTheCore) {
  EXPECT_EQ(call("greet", text_bytes("Ann")), cat({0x00}, text_bytes("Hello from Zorv, Ann!")));
  // Promises five bytes of text but holds one, so the reader must refuse instead of reading past
  // the end.
  const Bytes short_buffer_bytes = hex("05 00 00 00 41");  // the reader only views it
  WireReader short_buffer(short_buffer_bytes);
  EXPECT_THROW(entry("greet").decode(short_buffer), WireError);
  const Bytes left_over_bytes = cat(text_bytes("Ann"), {0x00});  // the reader only views it
  WireReader left_over(left_over_bytes);
  EXPECT_THROW(entry("greet").decode(left_over), WireError);
}

TEST(ApiTable, ConstantAnswers) {
  struct Case {
    std::string_view name;
    const char* reply;
  };
  for (const Case& c : {
           Case{"auto_memory_default", "00 00 00000000 00000000"},  // not marked-only, no lists
           Case{"kill_switch_tripped", "00 00"},
           Case{"lan_current_network", "00 00"},  // absent
           Case{"release_kill_switch", "00"},
       }) {
    // These replies are compared whole, so an extra or missing field in a result shows up as well.
    EXPECT_EQ(call(c.name), hex(c.reply)) << c.name;
  }
  // A function without arguments accepts an empty buffer and nothing more.
  const Bytes with_argument_bytes = hex("00");  // the reader only views it
  WireReader with_argument(with_argument_bytes);
  EXPECT_THROW(entry("kill_switch_tripped").decode(with_argument), WireError);

  EXPECT_EQ(call("tun_helper_status"), hex("00 06000000"));
}

TEST(ApiTable, AutomaticGroupYamlAnswers) {
  EXPECT_EQ(call("count_proxies_in_yaml", text_bytes("proxies: [1, 2]")), hex("00 0200000000000000"));
  // Broken YAML still gets a success reply with a count of zero.
  EXPECT_EQ(call("count_proxies_in_yaml", text_bytes("{{")), hex("00 0000000000000000"));
  EXPECT_EQ(call("auto_balancer_members", text_bytes("proxies: []")), hex("00 00000000"));  // an empty list
}

// The state folder is shared by every test of this binary (see
// state_test_support.hpp).
std::optional<std::filesystem::path> fresh_state_base() { return core::api::testing::fresh_api_state_base(); }

// The fold writes the values from left to right, so they must be given in the function's argument
// order.
Bytes args_of(const auto&... values) {
  WireWriter w;
  (wire_write(w, values), ...);
  return w.take();
}

TEST(ApiTable, ActivePresetIsStoredAndReadBack) {
  const auto fresh = fresh_state_base();
  if (!fresh) GTEST_SKIP() << "the state folder was set elsewhere in this process";
  const std::filesystem::path base = *fresh;

  auto active = [] {
    const Bytes reply = call("get_app_state");
    EXPECT_FALSE(reply.empty());
    EXPECT_EQ(reply.at(0), 0x00);
    // Skips the status byte. The reader views reply without copying it, so reply has to outlive
    // it.
    WireReader r(std::span<const std::uint8_t>(reply).subspan(1));
    const auto state = wire_read<AppState>(r);
    r.finish();
    return state.active_preset_id;
  };
  EXPECT_EQ(active(), std::nullopt);
  // 01 says the optional is present, 02000000 is the length and 70 31 spells p1. The lone 00 sent
  // later means absent and clears the preset.
  EXPECT_EQ(call("set_active_preset", hex("01 02000000 70 31")), hex("00"));
  EXPECT_EQ(active(), std::optional<std::string>("p1"));
  EXPECT_EQ(call("set_active_preset", hex("00")), hex("00"));
  EXPECT_EQ(active(), std::nullopt);

  // A save that cannot happen (the state folder is a file) is the error reply.
  const auto folder = base / core::records::kStateSubdir;
  // The folder has to go first, since a file cannot be created under a name that a folder holds.
  // The unnamed stream closes at the end of its statement, so the file is in place before the
  // call.
  std::filesystem::remove_all(folder);
  std::ofstream(folder) << "not a folder";
  const Bytes failed = call("set_active_preset", hex("01 02000000 70 31"));
  WireReader r(failed);
  EXPECT_EQ(r.read_u8(), 0x01);
  EXPECT_EQ(r.read_i32(), 16);  // PresetParse
  // Just the start is compared, since the rest of the message may differ between systems.
  EXPECT_TRUE(r.read_text().starts_with("app_state write: "));
  r.finish();
  std::filesystem::remove_all(base);
}

TEST(ApiTable, AutomaticGroupMemoryRoundTrip) {
  const auto base = fresh_state_base();
  if (!base) GTEST_SKIP() << "the state folder was set elsewhere in this process";
  const std::string key = "auto-bridge";
  EXPECT_EQ(call("auto_memory_record_pings", args_of(key, std::vector<PingSample>{{"PROXY-a", 12, 5}})), hex("00"));
  // Marks are set after the ping was recorded; the load below expects both, so neither write may
  // wipe the other's part.
  EXPECT_EQ(call("auto_memory_set_marks", args_of(key, true, std::vector<std::string>{"PROXY-a"})), hex("00"));
  auto load = [&] {
    const Bytes reply = call("auto_memory_load", args_of(key));
    EXPECT_EQ(reply.at(0), 0x00);
    WireReader r(std::span<const std::uint8_t>(reply).subspan(1));
    auto memory = wire_read<KeyMemory>(r);
    r.finish();
    return memory;
  };
  // The two speed fields are absent because only a ping was recorded.
  EXPECT_EQ(load(), (KeyMemory{true, {"PROXY-a"}, {{"PROXY-a", 12, 5, std::nullopt, std::nullopt}}}));
  EXPECT_TRUE(std::filesystem::exists(*base / core::records::kStateSubdir / "auto_memory.json"));
  EXPECT_EQ(call("auto_last_good", args_of(key)), hex("00 00"));  // none stored
  // The key is no longer in use: pruning forgets it.
  EXPECT_EQ(call("auto_memory_prune", args_of(std::vector<KeyMembers>{})), hex("00"));
  // A forgotten key loads as the default memory, not as an error.
  EXPECT_EQ(load(), KeyMemory{});
  std::filesystem::remove_all(*base);
}

}  // namespace
}  // namespace vexo::bridge
