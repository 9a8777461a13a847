/*
 * Checks the configuration path from YAML text to Config, and from each kind of source through
 * load_config to InternalConfig. The parsing tests go through two helpers, one expecting success
 * and one expecting an InvalidConfig failure, and mostly run tables of small documents. Many
 * compare exact messages, positions included, so rewording an error or reordering a spelling table
 * breaks them. The file tests share a fixture that gives each test its own temporary directory.
 */
#include "engine/config/config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <sys/stat.h>

#include "engine/config/internal_config.hpp"
#include "engine/config/load_config.hpp"
#include "base/log/log.hpp"

namespace vexo::engine::config {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// On failure it records the error and returns a default Config, so the calling test keeps running
// and may report further mismatches that follow from the first.
Config parse_ok(std::string_view text) {
  auto c = parse_config_yaml(text);
  EXPECT_TRUE(c.has_value()) << text << " -> " << (c ? "" : c.error().display());
  return c ? std::move(*c) : Config{};
}

// Returns an empty string when the text unexpectedly parses, so the caller's comparison with a
// message fails as well. Every use also checks the error kind.
std::string parse_error(std::string_view text) {
  auto c = parse_config_yaml(text);
  EXPECT_FALSE(c.has_value()) << text;
  if (c) return {};
  EXPECT_EQ(c.error().kind(), EngineErrorKind::InvalidConfig) << text;
  return c.error().text();
}

TEST(ConfigDefaults, EmptyTextAndCommentsGiveEveryDefault) {
  for (const char* text : {"", "# nothing here\n\n# at all\n", "---\n", "~\n"}) {
    Config c = parse_ok(text);
    // The optionals are tested for presence, not value, so a port set to 0 would fail here too.
    EXPECT_FALSE(c.port || c.socks_port || c.redir_port || c.tproxy_port || c.mixed_port) << text;
    EXPECT_EQ(c.bind_address, BindAddress::any_v4());
    EXPECT_EQ(c.bind_address.to_string(), "0.0.0.0");
    EXPECT_EQ(c.mode, RunMode::Rule);
    EXPECT_EQ(c.log_level, LogLevel::Info);
    EXPECT_FALSE(c.dns.listen.has_value());
    // Compared with a fresh DnsSection rather than a written list, so the test follows a change of
    // the default servers.
    EXPECT_EQ(c.dns.default_nameserver, DnsSection{}.default_nameserver);
    EXPECT_EQ(c.profile, (Profile{.store_selected = true, .store_fake_ip = false, .store_smart_stats = true}));
    EXPECT_FALSE(c.ipv6);
    EXPECT_FALSE(c.tun.has_value());
    EXPECT_FALSE(c.allow_lan.has_value());
    EXPECT_TRUE(c.authentication.empty());
    EXPECT_TRUE(c.hosts.empty());
    EXPECT_FALSE(c.proxies || c.proxy_groups || c.rules || c.listeners || c.proxy_providers);
    EXPECT_FALSE(c.cors_allow_private_network);
  }
}

TEST(ConfigPorts, PortForm) {
  // A null error marks a row that must parse. Its port may still be nullopt, as for "port: ~",
  // where null means unset and is not a failure.
  struct Case {
    const char* yaml;
    std::optional<std::uint16_t> port;
    const char* error;
  };
  // Quoted and plain values take different routes in read_port. Plain 0x50 is a YAML integer, 80,
  // while quoted text goes through the decimal parser, which takes a leading plus but no space or
  // letter.
  const Case cases[] = {
      {"port: 8080", 8080, nullptr},
      {"port: \"8080\"", 8080, nullptr},
      {"port: '+8080'", 8080, nullptr},
      {"port: 0", 0, nullptr},
      {"port: 0x50", 80, nullptr},
      {"port: 65535", 65535, nullptr},
      {"port: ~", std::nullopt, nullptr},
      {"port:", std::nullopt, nullptr},
      {"port: 65536", std::nullopt, "port: Port number out of range"},
      {"port: \"65536\"", std::nullopt, "port: number too large to fit in target type"},
      {"port: \"80a\"", std::nullopt, "port: invalid digit found in string"},
      {"port: \" 80\"", std::nullopt, "port: invalid digit found in string"},
      {"port: true", std::nullopt, "port: Invalid type for port"},
      {"port: -1", std::nullopt, "port: Invalid type for port"},
      {"port: 80.5", std::nullopt, "port: Invalid type for port"},
      {"port: [80]", std::nullopt, "port: Invalid type for port"},
      {"port: {a: 1}", std::nullopt, "port: Invalid type for port"},
      {"http_port: 7890", 7890, nullptr},
  };
  for (const auto& c : cases) {
    if (c.error == nullptr) {
      EXPECT_EQ(parse_ok(c.yaml).port, c.port) << c.yaml;
    } else {
      EXPECT_EQ(parse_error(c.yaml), std::string("could not parse config content: ") + c.error + " at line 1, column 7")
          << c.yaml;
    }
  }
  // Each key gets its own number, so two members swapped in the field table would show up.
  Config all = parse_ok("socks-port: 1\nredir-port: 2\ntproxy-port: 3\nmixed-port: '4'\n");
  EXPECT_EQ(all.socks_port, 1);
  EXPECT_EQ(all.redir_port, 2);
  EXPECT_EQ(all.tproxy_port, 3);
  EXPECT_EQ(all.mixed_port, 4);
  EXPECT_THAT(parse_error("mixed-port: false"), HasSubstr("mixed-port: Invalid type for port"));
}

TEST(ConfigKeys, AliasesAndRepeatedKeys) {
  // Two names of one field are reported as a duplicate field, naming both spellings, whichever
  // comes first. The same key written twice is a different error, "duplicate key".
  EXPECT_THAT(parse_error("port: 1\nhttp_port: 2\n"),
              HasSubstr("duplicate field `port` (given as `port` and `http_port`)"));
  EXPECT_THAT(parse_error("http_port: 1\nport: 2\n"), HasSubstr("duplicate field `port`"));
  EXPECT_THAT(parse_error("port: 1\nport: 2\n"), HasSubstr("duplicate key `port`"));
  EXPECT_EQ(parse_ok("external-controller-pipe: vexo\n").external_controller_ipc, "vexo");
  EXPECT_EQ(parse_ok("external-controller-ipc: vexo\n").external_controller_ipc, "vexo");
  EXPECT_THAT(parse_error("external-controller-ipc: a\nexternal-controller-pipe: b\n"),
              HasSubstr("duplicate field `external-controller-ipc`"));
  // Unknown keys are ignored, and keys are case-sensitive.
  Config c = parse_ok("Port: 1\nsomething-new: {a: [1, 2]}\n");
  EXPECT_FALSE(c.port.has_value());
}

TEST(ConfigValues, BindAddress) {
  struct Case {
    const char* text;
    const char* address;  // nullptr: fails
  };
  // The inner single quotes are YAML's: a bare * would start an alias and a bare [ a sequence.
  // Brackets are accepted around the unspecified address but not around ::1.
  const Case cases[] = {
      {"'*'", "0.0.0.0"},
      {"localhost", "127.0.0.1"},
      {"'[::]'", "::"},
      {"'::'", "::"},
      {"192.168.1.2", "192.168.1.2"},
      {"fe80::1", "fe80::1"},
      {"'[::1]'", nullptr},
      {"127.0.0.1:80", nullptr},
      {"01.2.3.4", nullptr},
      {"example.com", nullptr},
      {"''", nullptr},
  };
  for (const auto& c : cases) {
    std::string yaml = std::string("bind-address: ") + c.text + "\n";
    if (c.address != nullptr) {
      EXPECT_EQ(parse_ok(yaml).bind_address.to_string(), c.address) << yaml;
    } else {
      std::string text = c.text;
      // The message shows the scalar without its YAML quotes, so they are cut off before
      // comparing: '[::1]' is seven characters, and the middle five, [::1], remain.
      if (text.front() == '\'') text = text.substr(1, text.size() - 2);
      EXPECT_THAT(parse_error(yaml), HasSubstr("bind-address: Invalid BindAddress value " + text)) << yaml;
    }
  }
  EXPECT_THAT(parse_error("bind-address: 1\n"), HasSubstr("bind-address: invalid type: an integer, expected a text"));
  EXPECT_EQ(parse_ok("bind-address: '[::]'\n").bind_address, BindAddress::any_v6());
}

// Each row sets one of the two optionals, and only that one is compared, so a single table serves
// both readers.
TEST(ConfigValues, RunModesAndLogLevels) {
  struct Case {
    const char* yaml;
    std::optional<RunMode> mode;
    std::optional<LogLevel> level;
  };
  const Case cases[] = {
      {"mode: Global", RunMode::Global, {}},
      {"mode: global", RunMode::Global, {}},
      {"mode: Rule", RunMode::Rule, {}},
      {"mode: rule", RunMode::Rule, {}},
      {"mode: Direct", RunMode::Direct, {}},
      {"mode: direct", RunMode::Direct, {}},
      {"log-level: trace", {}, LogLevel::Trace},
      {"log-level: debug", {}, LogLevel::Debug},
      {"log-level: info", {}, LogLevel::Info},
      {"log-level: warn", {}, LogLevel::Warning},
      {"log-level: warning", {}, LogLevel::Warning},
      {"log-level: error", {}, LogLevel::Error},
      {"log-level: off", {}, LogLevel::Silent},
      {"log-level: silent", {}, LogLevel::Silent},
      {"log-level: 'off'", {}, LogLevel::Silent},
  };
  for (const auto& c : cases) {
    Config cfg = parse_ok(c.yaml);
    if (c.mode) {
      EXPECT_EQ(cfg.mode, *c.mode) << c.yaml;
    }
    if (c.level) {
      EXPECT_EQ(cfg.log_level, *c.level) << c.yaml;
    }
  }
  // Run modes accept two fixed spellings each, not any case, so DIRECT fails. The expected list
  // follows the row order of kRunModes.
  EXPECT_EQ(parse_error("mode: DIRECT\n"),
            "could not parse config content: mode: unknown variant `DIRECT`, expected one of `Global`, `global`, "
            "`Rule`, `rule`, `Direct`, `direct` at line 1, column 7");
  // Unlike the run modes, log levels have no capitalised spelling.
  EXPECT_THAT(parse_error("log-level: Info\n"),
              HasSubstr("unknown variant `Info`, expected one of `trace`, `debug`, `info`, `warn`, `warning`, "
                        "`error`, `off`, `silent`"));
  // A flag is no log level: only the core schema's true/false are flags.
  EXPECT_THAT(parse_error("log-level: false\n"), HasSubstr("log-level: invalid type: a flag"));
  // Here off is plain text, which is why "log-level: off" can work unquoted and why the same word
  // is refused where a flag is needed.
  EXPECT_THAT(parse_error("ipv6: off\n"), HasSubstr("ipv6: invalid type: a text, expected a flag"));
  EXPECT_EQ(run_mode_text(RunMode::Direct), "direct");
  // The text forms are one per level: a document's "warn" is reported as "warning", and "off" as
  // "silent".
  EXPECT_EQ(log_level_text(LogLevel::Warning), "warning");
  EXPECT_EQ(log_level_text(LogLevel::Silent), "silent");
}

TEST(ConfigSections, SectionsReadAndNullsHandled) {
  Config c = parse_ok(
      "dns: ~\n"
      "tun: ~\n"
      "profile: {store-selected: false}\n"
      "proxies:\n  - {name: a, type: ss, server: s, port: 1}\n"
      "proxy-groups: [{name: g, type: select, proxies: [a]}]\n"
      "rules:\n  - MATCH,DIRECT\n"
      "hosts: {router.lan: 192.168.1.1}\n"
      "proxy-providers: {p1: {type: http, url: u}}\n"
      "routing-mark: 255\n"
      "interface: eth0\n"
      "allow-lan: true\n"
      "authentication: [\"user:pass\"]\n"
      "cors-allow-origins: ['*']\n"
      "sniffer: {enable: true}\n");
  // Null has two outcomes: dns is a defaulted section and keeps its initial values, while tun is
  // optional and stays unset.
  EXPECT_FALSE(c.dns.listen.has_value());
  EXPECT_FALSE(c.tun.has_value());
  // The default is true, so false can only have come from the document.
  EXPECT_FALSE(c.profile.store_selected);
  ASSERT_TRUE(c.proxies.has_value());
  // An ASSERT and not an EXPECT, because the next line indexes the list and must not run on an
  // empty one.
  ASSERT_EQ(c.proxies->size(), 1u);
  // The entry is still a raw mapping at this stage, so its fields are looked up by key as scalar
  // text.
  EXPECT_EQ((*c.proxies)[0].find("type")->scalar_text(), "ss");
  EXPECT_EQ(c.proxy_groups->size(), 1u);
  EXPECT_EQ(*c.rules, (std::vector<std::string>{"MATCH,DIRECT"}));
  EXPECT_EQ(c.hosts.at("router.lan"), "192.168.1.1");
  ASSERT_TRUE(c.proxy_providers.has_value());
  EXPECT_EQ((*c.proxy_providers)[0].first, "p1");
  EXPECT_EQ(c.routing_mark, 255u);
  EXPECT_EQ(c.interface_name, "eth0");
  EXPECT_EQ(c.allow_lan, true);
  EXPECT_EQ(c.authentication, (std::vector<std::string>{"user:pass"}));
  EXPECT_TRUE(c.sniffer.has_value());

  // The errors below also pin how a place is named: list entries by index, as in proxies[0], and
  // named sections by their key, as in "proxy-providers: p1".
  EXPECT_THAT(parse_error("proxies: [1]\n"), HasSubstr("proxies[0]: invalid type: an integer, expected a mapping"));
  EXPECT_THAT(parse_error("dns: [a]\n"), HasSubstr("dns: invalid type: a sequence, expected DNS as a mapping"));
  EXPECT_THAT(parse_error("tun: true\n"), HasSubstr("tun: invalid type: a flag, expected TunConfig as a mapping"));
  EXPECT_THAT(parse_error("rules: [MATCH, 1]\n"), HasSubstr("rules[1]: invalid type: an integer"));
  // 4294967296 is 2^32, one more than the 32-bit field can hold.
  EXPECT_THAT(parse_error("routing-mark: 4294967296\n"), HasSubstr("routing-mark: invalid value"));
  EXPECT_THAT(parse_error("proxy-providers: {p1: 1}\n"), HasSubstr("proxy-providers: p1: invalid type"));
}

// A key written in the mapping wins over a merged one. The first proxy has port 2 in place of the
// base's 1, the second inherits 1, and at the top level "mode: direct" beats the merged global
// while mixed-port comes through. The base and general keys exist only to carry the anchors and
// are ignored as unknown.
TEST(ConfigSections, MergeKeysApplyBeforeReading) {
  Config c = parse_ok(
      "base: &base {type: ss, cipher: aes-128-gcm, port: 1}\n"
      "proxies:\n"
      "  - <<: *base\n    name: one\n    port: 2\n"
      "  - {<<: *base, name: two}\n"
      "general: &g {mixed-port: 7890, mode: global}\n"
      "<<: *g\n"
      "mode: direct\n");
  ASSERT_EQ(c.proxies->size(), 2u);
  EXPECT_EQ((*c.proxies)[0].find("port")->scalar_text(), "2");
  EXPECT_EQ((*c.proxies)[0].find("cipher")->scalar_text(), "aes-128-gcm");
  EXPECT_EQ((*c.proxies)[1].find("port")->scalar_text(), "1");
  EXPECT_EQ(c.mixed_port, 7890);
  EXPECT_EQ(c.mode, RunMode::Direct);
  // Merge failures put the position before the message, unlike field errors, which end with it.
  // Column 5 is the 3 after "<<: ".
  EXPECT_THAT(parse_error("a: 1\n<<: 3\n"),
              StartsWith("failed to process anchors in config content at line 2, column 5: a merge key takes"));
}

// Only a mapping or null is accepted as the root; a sequence, a text or a number is refused with
// the name Config in the message.
TEST(ConfigErrors, RootMustBeAMapping) {
  EXPECT_EQ(parse_error("- a\n- b\n"),
            "could not parse config content: invalid type: a sequence, expected Config as a mapping at line 1, "
            "column 1");
  EXPECT_THAT(parse_error("just text\n"),
              StartsWith("could not parse config content: invalid type: a text, expected Config as a mapping"));
  EXPECT_THAT(parse_error("42\n"), StartsWith("could not parse config content: invalid type: an integer"));
}

TEST(ConfigErrors, DocumentLevelFailures) {
  EXPECT_EQ(parse_error("port: 1\n---\nport: 2\n"),
            "couldn't parse config content at line 2, column 1: multi-document YAML is not supported");
  // Each line holds ten aliases of the line before. The list a has 10 items, b stands for 100, and
  // i, the ninth, for 10^9, all from a few hundred characters. Expansion has to stop at the limit
  // rather than build the tree.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'i'; ++c) {
    // The subtraction yields an int, so it is cast back to char; without that the alias would not
    // be the previous letter.
    std::string p = std::string("*") + static_cast<char>(c - 1);
    bomb += std::string(1, c) + ": &" + c + " [" + p + "," + p + "," + p + "," + p + "," + p + "," + p + "," + p + "," +
            p + "," + p + "," + p + "]\n";
  }
  EXPECT_THAT(parse_error(bomb), HasSubstr("aliases expand the document beyond"));
  // The brackets are never closed, yet the expected error is the depth limit, so it must trigger
  // before the end of the text is reached.
  EXPECT_THAT(parse_error("x: " + std::string(5000, '[')), HasSubstr("nests deeper than"));
  EXPECT_THAT(parse_error("a: *missing\n"), HasSubstr("unknown anchor `missing`"));
}

// The document's text holds passwords, keys and the controller secret; no
// failure may carry any of it into a message or a log line.
TEST(ConfigErrors, NoSecretReachesAnError) {
  const std::string secret = "S3cr3t-9f8e7d";
  // The failures are spread over the stages: syntax, merge keys, field forms and values, with the
  // secret before, after or inside the failing place.
  const std::string cases[] = {
      "secret: " + secret + "\nport: [\n",                           // syntax error after the secret
      "secret: \"" + secret + "\n",                                  // unterminated quote
      "secret: " + secret + "\nport: 65536\n",                       // value error
      "secret: " + secret + "\nsecret: x\n",                         // repeated key
      "proxies:\n  - {name: a, password: " + secret + "}\n  - 1\n",  // wrong entry form
      "secret: " + secret + "\n<<: 1\n",                             // merge failure
      "secret: " + secret + "\n---\n",                               // second document
      "secret: [" + secret + "]\n",                                  // wrong form of the secret itself
      "secret: 987654321\n",                                         // a numeric secret
      "bind-address: x\nsecret: " + secret + "\n",
      "\t" + secret + ": x\n",  // tab at the start
  };
  // The parser is called directly because display() is checked here, whereas parse_error returns
  // text().
  for (const auto& text : cases) {
    auto c = parse_config_yaml(text);
    ASSERT_FALSE(c.has_value()) << text;
    EXPECT_THAT(c.error().display(), Not(HasSubstr(secret))) << text;
    // Run for every case, though only the numeric one contains these digits. A number is tested
    // apart because it arrives as an integer and not as text.
    EXPECT_THAT(c.error().display(), Not(HasSubstr("987654321"))) << text;
  }
  EXPECT_THAT(parse_error("a: 1\nsecret: \"" + secret + "\n"), StartsWith("couldn't parse config content at line"));
}

// Gives each test a fresh directory and removes it afterwards with whatever the test left in it,
// so fixed names such as config.yaml can't collide between tests or parallel runs.
class LoadConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string base = std::getenv("VEXO_TEST_TMP") != nullptr ? std::getenv("VEXO_TEST_TMP") : "/tmp";
    // mkdtemp creates only the last directory, so the base has to exist first; an existing one is
    // no error.
    std::filesystem::create_directories(base);
    std::string tmpl = base + "/load_config.XXXXXX";
    // mkdtemp replaces the six X characters in the buffer itself. The string must therefore be
    // writable, and it holds the real path only after this call.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

// load_config takes text, a parsed Config, a finished InternalConfig or a file, and each must
// arrive at the same result type. The InternalConfig is expected back with its port as given.
TEST_F(LoadConfig, EachSource) {
  auto from_text = load_config(ConfigText{"mixed-port: 7890\nmode: global\nsecret: s\n"});
  ASSERT_TRUE(from_text);
  EXPECT_EQ(from_text->general.mixed_port, 7890);
  EXPECT_EQ(from_text->general.mode, RunMode::Global);
  EXPECT_EQ(from_text->general.secret, "s");

  Config parsed = parse_ok("log-level: debug\nallow-lan: true\n");
  auto from_config = load_config(parsed);
  ASSERT_TRUE(from_config);
  EXPECT_EQ(from_config->general.log_level, LogLevel::Debug);
  EXPECT_TRUE(from_config->general.allow_lan);

  InternalConfig internal;
  internal.general.port = 1234;
  auto unchanged = load_config(internal);
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(unchanged->general.port, 1234);

  auto path = dir_ / "config.yaml";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // load_config opens the file.
  std::ofstream(path) << "socks-port: 1080\n";
  auto from_file = load_config(ConfigFile{path});
  ASSERT_TRUE(from_file);
  EXPECT_EQ(from_file->general.socks_port, 1080);

  std::ofstream(dir_ / "bad.yaml") << "port: true\n";
  auto bad = load_config(ConfigFile{dir_ / "bad.yaml"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), EngineErrorKind::InvalidConfig);
  // The reader's own message has to survive the trip through the file path, under the same error
  // kind as for plain text.
  EXPECT_THAT(bad.error().text(), HasSubstr("Invalid type for port"));

  auto bad_text = load_config(ConfigText{"mode: x\n"});
  ASSERT_FALSE(bad_text);
  EXPECT_EQ(bad_text.error().kind(), EngineErrorKind::InvalidConfig);
}

// A file that can't be read is an Io error, distinct from the InvalidConfig of a file that reads
// but doesn't parse. Here the message is the system's text alone, without the path.
TEST_F(LoadConfig, UnreadableFileIsIo) {
  auto missing = load_config(ConfigFile{dir_ / "absent.yaml"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), EngineErrorKind::Io);
  EXPECT_EQ(missing.error().display(), "No such file or directory");
  auto directory = load_config(ConfigFile{dir_});
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().kind(), EngineErrorKind::Io);
  EXPECT_EQ(directory.error().display(), "Is a directory");
}

// Only a regular file of at most kMaxConfigFile bytes is read: a device that
// never ends, a FIFO nobody writes and an oversized file are refused at once
// instead of filling the memory or holding the reader.
TEST_F(LoadConfig, OnlyARegularFileOfBoundedSizeIsRead) {
  // Nobody opens this FIFO for writing, so a plain blocking open for reading would hang the test
  // instead of failing it.
  const auto fifo = dir_ / "fifo.yaml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto huge = dir_ / "huge.yaml";
  { std::ofstream(huge) << "mixed-port: 7890\n"; }
  // Growing the file to one byte over the limit gives the smallest size that must be refused. It
  // starts with a valid setting, and the expected message makes the size the reason.
  std::filesystem::resize_file(huge, kMaxConfigFile + 1);
  struct Case {
    std::filesystem::path path;
    std::string error;
  };
  const Case cases[] = {
      {"/dev/zero", "/dev/zero: not a regular file"},
      {fifo, fifo.string() + ": not a regular file"},
      {huge, huge.string() + ": file too large"},
  };
  for (const auto& c : cases) {
    auto loaded = load_config(ConfigFile{c.path});
    ASSERT_FALSE(loaded) << c.path;
    EXPECT_EQ(loaded.error().kind(), EngineErrorKind::Io);
    EXPECT_EQ(loaded.error().display(), c.error);
  }
}

// A document that sets none of the engine's keys is refused (applied, it
// would leave the engine without a listener or a control socket); unknown
// keys beside known ones are named in a warning.
TEST_F(LoadConfig, ADocumentThatSetsNothingIsRefusedAndUnknownKeysAreNamed) {
  // The first four parse to a default Config without error, so the refusal comes from load_config
  // and not from the parser. The last has only a misspelt key, which counts as setting nothing.
  for (const char* text : {"", "~\n", "---\n", "# only a comment\n", "mixed-prot: 7890\n"}) {
    auto loaded = load_config(ConfigText{text});
    ASSERT_FALSE(loaded) << text;
    EXPECT_EQ(loaded.error().kind(), EngineErrorKind::InvalidConfig);
    EXPECT_THAT(loaded.error().text(), HasSubstr("the configuration sets nothing")) << text;
  }
  // Has to exist before the load, since the warning is logged during it.
  log::CaptureSink sink;
  // The unknown keys stand on both sides of the known one, which shows that they are gathered in
  // document order and that one known key is enough for the load to succeed.
  auto loaded = load_config(ConfigText{"mixed-prot: 7890\nmixed-port: 7891\nsomething-new: 1\n"});
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_TRUE(sink.contains("unknown configuration keys ignored: mixed-prot, something-new"));
}

}  // namespace
}  // namespace vexo::engine::config
