/*
 * Checks the cache text format from both sides. A record full of awkward values is written, read
 * back and compared; hand-written documents then pin down what the reader accepts and what it
 * rejects. The same record also supplies the text that is cut short and corrupted in the
 * robustness test, so a value added to it reaches several tests.
 */
#include "engine/app/profile/cache_file.hpp"

#include <cmath>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace vexo::engine::profile {
namespace {

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Compares doubles by value, NaN matching NaN.
bool same_double(double a, double b) {
  // NaN is unequal to everything, itself included, so it is settled before the plain comparison.
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  // 0.0 == -0.0 is true, so only the sign bit shows whether the minus survived the file.
  return a == b && std::signbit(a) == std::signbit(b);
}

// Stands in for Db's own ==, which fails on any record with NaN in it. For each map, equal sizes
// plus every key of a being found in b mean that the key sets match. A failed ASSERT leaves only
// this function; the calling test carries on.
void expect_same(const Db& a, const Db& b) {
  EXPECT_EQ(a.selected, b.selected);
  EXPECT_EQ(a.ip_to_host, b.ip_to_host);
  EXPECT_EQ(a.host_to_ip, b.host_to_ip);
  EXPECT_EQ(a.smart_policy_priority, b.smart_policy_priority);
  ASSERT_EQ(a.smart_stats.size(), b.smart_stats.size());
  for (const auto& [key, sa] : a.smart_stats) {
    ASSERT_TRUE(b.smart_stats.contains(key)) << key;
    const auto& sb = b.smart_stats.at(key);
    ASSERT_EQ(sa.penalty.size(), sb.penalty.size());
    for (const auto& [k, p] : sa.penalty) {
      ASSERT_TRUE(sb.penalty.contains(k));
      EXPECT_TRUE(same_double(p.value, sb.penalty.at(k).value)) << k;
      EXPECT_EQ(p.last_update_secs, sb.penalty.at(k).last_update_secs);
    }
    ASSERT_EQ(sa.site_stats.size(), sb.site_stats.size());
    for (const auto& [outer, inner] : sa.site_stats) {
      ASSERT_TRUE(sb.site_stats.contains(outer));
      const auto& inner_b = sb.site_stats.at(outer);
      ASSERT_EQ(inner.size(), inner_b.size());
      for (const auto& [k, s] : inner) {
        ASSERT_TRUE(inner_b.contains(k));
        const auto& t = inner_b.at(k);
        // The sizes must match before the loop indexes both lists with one counter.
        ASSERT_EQ(s.delay_history.size(), t.delay_history.size());
        for (std::size_t i = 0; i < s.delay_history.size(); ++i) {
          EXPECT_TRUE(same_double(s.delay_history[i], t.delay_history[i])) << k << "[" << i << "]";
        }
        EXPECT_EQ(s.success_history, t.success_history);
        EXPECT_EQ(s.last_attempt_secs, t.last_attempt_secs);
      }
    }
  }
}

// Builds the record for the round trip. Every field holds something, and the values are picked
// where a careless writer or reader would change them.
Db rich_db() {
  Db db;
  // Texts that a plain scalar would read as something else, or that need
  // quoting or escapes.
  const std::string tricky[] = {
      "123",
      "true",
      "false",
      "null",
      "~",
      "",
      "0x1F",
      "1e3",
      ".nan",
      "-.inf",
      " leading",
      "trailing ",
      "a: b",
      "#hash",
      "- dash",
      "[x]",
      "{y}",
      "quote\"s",
      "back\\slash",
      "tab\there",
      "line\nbreak",
      "\r",
      "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC",
      "\xE2\x80\xA8sep",
      "\xC2\x85nel",
      "\x01\x7F",
      "'single'",
      "&anchor",
      "*alias",
      "!tag",
      "%pct",
      "@at",
      "`tick",
      "?q",
      "|bar",
      ">gt",
      "<<",
  };
  int n = 0;
  for (const auto& t : tricky) {
    // Each text serves as both key and value, since the emitter has different rules for the two
    // places.
    db.selected[t] = t;
    // The counter gives keys p0, p1 and so on, so every text gets an entry of its own.
    db.smart_policy_priority[std::string("p").append(std::to_string(n++))] = t;
  }
  db.selected["GLOBAL"] = "Proxy A";
  // Keys beyond the implicit-key length limit of YAML.
  db.selected[std::string(3000, 'k')] = std::string(5000, 'v');
  db.ip_to_host["198.18.0.5"] = "example.com";
  // The colons in an IPv6 address must not be taken for the separator between key and value.
  db.ip_to_host["fdfe:dcba:9876::5"] = "v6.example.com";
  db.host_to_ip["example.com"] = "198.18.0.5";

  SmartStateData smart;
  smart.penalty["node-1"] = {1.5, 17};
  // The largest 64-bit value shows that seconds pass through neither a signed integer nor a
  // double.
  smart.penalty["node-2"] = {kNan, std::numeric_limits<std::uint64_t>::max()};
  smart.penalty["node-3"] = {-kInf, 0};
  SiteStats s;
  // Each entry has its own risk: -0.0 can lose its sign, 5e-324 is the smallest double above zero,
  // 123456789012345680000.0 is beyond 64 bits and must not read as an integer, and 42.0 must stay
  // a float.
  s.delay_history = {0.0,
                     -0.0,
                     0.1,
                     1e300,
                     5e-324,
                     123456789012345680000.0,
                     42.0,
                     kNan,
                     kInf,
                     -kInf,
                     std::numeric_limits<double>::max(),
                     -2.5};
  s.success_history = {true, false, true};
  s.last_attempt_secs = 1'700'000'000;
  smart.site_stats["example.com"]["node-1"] = s;
  // A default record checks that empty lists are written as lists, not left out: the reader
  // requires both.
  smart.site_stats["example.com"]["node-2"] = SiteStats{};
  // operator[] inserts the key with an empty inner map, so this line has an effect although it
  // assigns nothing.
  smart.site_stats["empty"];
  db.smart_stats["Smart Group"] = smart;
  // A group name that looks like a number must come back as text here too, not only in the plain
  // text maps.
  db.smart_stats["123"] = SmartStateData{};
  return db;
}

TEST(CacheFile, RoundTripKeepsEveryValueIncludingNanAndInfinities) {
  Db db = rich_db();
  auto text = write_cache_db(db);
  ASSERT_TRUE(text) << text.error();
  auto back = read_cache_db(*text);
  ASSERT_TRUE(back) << back.error() << "\n" << *text;
  expect_same(db, *back);
  // Writing the read-back record gives the same text.
  auto again = write_cache_db(*back);
  ASSERT_TRUE(again);
  // Equal text holds because the maps are sorted and each double has one shortest form. It also
  // catches a value that reads back slightly changed.
  EXPECT_EQ(*again, *text);
  // The scalar forms of the file.
  EXPECT_NE(text->find(".nan"), std::string::npos);
  EXPECT_NE(text->find("-.inf"), std::string::npos);
  // This is 2^64 - 1, the time of node-2, written out in full.
  EXPECT_NE(text->find("18446744073709551615"), std::string::npos);
  EXPECT_NE(text->find("[true, false, true]"), std::string::npos);
}

TEST(CacheFile, EmptyDbWritesAllFiveKeysAndReadsBackEqual) {
  auto text = write_cache_db(Db{});
  ASSERT_TRUE(text);
  for (const char* key : {"selected", "ip_to_host", "host_to_ip", "smart_stats", "smart_policy_priority"}) {
    EXPECT_NE(text->find(key), std::string::npos) << key;
  }
  auto back = read_cache_db(*text);
  ASSERT_TRUE(back) << back.error();
  // The built-in == is enough here, as an empty record holds no NaN.
  EXPECT_EQ(*back, Db{});
}

TEST(CacheFile, WriterRefusesTextThatIsNotUtf8) {
  Db db;
  // The byte 0xFF never occurs in UTF-8, so libyaml refuses to make the scalar event and the
  // writer reports that instead of returning part of a document.
  db.ip_to_host["198.18.0.9"] = "bad\xFF";
  auto text = write_cache_db(db);
  ASSERT_FALSE(text);
  EXPECT_FALSE(text.error().empty());
}

TEST(CacheFile, ReadsDocumentsThatHoldLessOrMore) {
  struct Case {
    const char* name;
    const char* text;
    std::map<std::string, std::string> selected;
  };
  // Everything here must be accepted. The quoted case pairs with the rejected "selected: {a: 1}"
  // in the next test: "2" in quotes is text, a bare 1 is not.
  const Case cases[] = {
      {"empty text", "", {}},
      {"blank lines and comments", "\n\n# nothing here\n   \n", {}},
      {"lone document start", "---\n", {}},
      {"only selected", "selected:\n  Proxy: node-a\n", {{"Proxy", "node-a"}}},
      {"unknown keys at every level",
       "extra: 1\nselected: {G: m}\nsmart_stats:\n  s:\n    penalty: {}\n    site_stats: {}\n    more: [1]\n",
       {{"G", "m"}}},
      {"explicit null map", "selected: ~\nip_to_host: null\n", {}},
      {"quoted numbers as text", "selected: {\"1\": \"2\"}\n", {{"1", "2"}}},
  };
  for (const auto& c : cases) {
    auto db = read_cache_db(c.text);
    ASSERT_TRUE(db) << c.name << ": " << db.error();
    EXPECT_EQ(db->selected, c.selected) << c.name;
    // smart_stats is left out of this check because the case with unknown keys fills in a group.
    EXPECT_TRUE(db->ip_to_host.empty() && db->host_to_ip.empty() && db->smart_policy_priority.empty()) << c.name;
  }
  // The unknown key is not written back.
  auto db = read_cache_db("extra: 1\nselected: {G: m}\n");
  ASSERT_TRUE(db);
  // An unknown key is skipped, not carried along, so a read followed by a write removes it.
  EXPECT_EQ(write_cache_db(*db)->find("extra"), std::string::npos);
}

TEST(CacheFile, RejectsTheWholeDocumentOnAnyFault) {
  // A complete record, used below where a map of records belongs. Its own key delay_history is
  // then taken for an inner key, and the list [1.0] under it is not a record.
  const char* site = "{delay_history: [1.0], success_history: [true], last_attempt_secs: 3}";
  // Held as std::string so that the case ending in a zero byte keeps that byte; a C string would
  // stop before it.
  const std::string cases[] = {
      "selected: {a: b}\nselected: {c: d}\n",                              // key twice at the root
      "selected: {a: b, a: c}\n",                                          // key twice in a map
      "selected: {a: b}\n---\nselected: {c: d}\n",                         // two documents
      "selected: [a, b]\n",                                                // wrong type
      "selected: {a: 1}\n",                                                // a number where text belongs
      "selected: {a: {b: c}}\n",                                           // a mapping where text belongs
      "just text\n",                                                       // root not a mapping
      "- a\n- b\n",                                                        // root a list
      "selected: {a: b\n",                                                 // not YAML
      "selected:\n  a: b\n c: d\n",                                        // bad indentation
      "smart_stats: {g: {penalty: {}}}\n",                                 // site_stats missing
      "smart_stats: {g: {site_stats: {}}}\n",                              // penalty missing
      "smart_stats: {g: {penalty: {n: {value: 1.0}}, site_stats: {}}}\n",  // last_update_secs missing
      "smart_stats: {g: {penalty: {n: {value: x, last_update_secs: 1}}, site_stats: {}}}\n",
      "smart_stats: {g: {penalty: {n: {value: 1, last_update_secs: -1}}, site_stats: {}}}\n",
      "smart_stats: {g: {penalty: {n: {value: 1, last_update_secs: 1.5}}, site_stats: {}}}\n",
      "smart_stats: {g: {penalty: {}, site_stats: {a: {b: {delay_history: [1], success_history: [yes], "
      "last_attempt_secs: 1}}}}}\n",
      "smart_stats: {g: {penalty: {}, site_stats: {a: {b: {delay_history: [\"1\"], success_history: [], "
      "last_attempt_secs: 1}}}}}\n",
      "smart_stats: {g: {penalty: {}, site_stats: {a: {b: {success_history: [], last_attempt_secs: 1}}}}}\n",
      "smart_stats: {g: {penalty: {}, site_stats: {a: " + std::string(site) + "}}}\n",  // one level short
      "smart_stats: {g: {penalty: {}, site_stats: {a: {b: {delay_history: [], success_history: [], "
      "last_attempt_secs: 18446744073709551616}}}}}\n",  // over 64 bits
      std::string("selected: {a: b}\n") + std::string(1, '\0'),
      "selected: &x {a: *x}\n",
  };
  for (const auto& text : cases) {
    auto db = read_cache_db(text);
    // EXPECT rather than ASSERT, so that one document wrongly accepted does not hide the results
    // for the rest.
    EXPECT_FALSE(db) << text;
    if (!db) {
      EXPECT_FALSE(db.error().empty()) << text;
    }
  }
  // A bad record in one smart group sinks the good ones beside it.
  auto db = read_cache_db(
      "selected: {a: b}\nsmart_stats:\n  good: {penalty: {}, site_stats: {}}\n"
      "  bad: {penalty: {}}\n");
  EXPECT_FALSE(db);
}

// Every cut of a real file, and seeded noise, gives a result or an error,
// never a crash (the sanitizer build checks the memory side).
TEST(CacheFile, TruncatedAndNoisyInputNeverCrashes) {
  auto text = write_cache_db(rich_db());
  ASSERT_TRUE(text);
  // The 3000-character key and 5000-character value alone take the text past 4000, so every
  // seventh length is tried, which keeps the number of parses down. The cuts start at length 0,
  // the empty text.
  std::size_t step = text->size() > 4000 ? 7 : 1;
  for (std::size_t n = 0; n < text->size(); n += step) {
    auto db = read_cache_db(std::string_view(*text).substr(0, n));
    (void)db;
  }
  // With a fixed seed, and the generator's raw output used directly, each run gets the same
  // inputs, so a failure can be repeated.
  std::mt19937 rng(12345);
  // Mostly characters with a meaning in YAML, so that the noise gets past the first token more
  // often than random bytes would.
  const std::string alphabet = "{}[]:,-?&*!|>'\"#%@` \n\tabc01.~";
  for (int round = 0; round < 500; ++round) {
    std::string noise;
    // Gives lengths from 0 to 199, so the empty text can come up here too.
    std::size_t len = rng() % 200;
    for (std::size_t i = 0; i < len; ++i) noise.push_back(alphabet[rng() % alphabet.size()]);
    (void)read_cache_db(noise);
    std::string mutated = *text;
    // Replaces up to five bytes with any value, zero and invalid UTF-8 included; the same position
    // may be hit twice. The length stays the same, so most of the document is still well formed.
    for (int k = 0; k < 5; ++k) mutated[rng() % mutated.size()] = static_cast<char>(rng() % 256);
    (void)read_cache_db(mutated);
  }
  // Deep nesting is refused, not recursed into.
  std::string deep = "selected: " + std::string(100000, '[') + std::string(100000, ']');
  // The brackets balance, so the text is not refused for ending early. A parser using one stack
  // frame per level could run out of stack at 100000 levels.
  EXPECT_FALSE(read_cache_db(deep));
}

}  // namespace
}  // namespace vexo::engine::profile
