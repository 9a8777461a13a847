/*
 * Tests the binary rule-set reader with files built in memory by MrsBody and with stored copies of
 * broken ones. Valid files are read back and probed with names and addresses on both sides of each
 * edge, and expand_ip_range is also called directly. The table in fixtures() pairs one broken file
 * with the exact error text expected, so rewording a message in the reader means changing it here
 * too. FailureFixtures runs that table over fresh and stored bytes, and can write the stored ones
 * anew.
 */
#include "engine/common/ruleset/mrs_reader.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "engine/common/ruleset/domain_trie.hpp"
#include "engine/common/ruleset/mrs_writer_test_support.hpp"

namespace vexo::engine::ruleset {
namespace {

using test::Bytes;
using test::mapped_v4;
using test::MrsBody;
using Range = std::pair<std::array<std::uint8_t, 16>, std::array<std::uint8_t, 16>>;

// Goes through a real trie, so the arrays are well formed; broken ones are made with domain()
// below.
SuccinctDomainSet from_patterns(std::initializer_list<std::string_view> patterns) {
  DomainTrie<bool> trie;
  for (auto p : patterns) trie.insert(p, std::make_shared<bool>(true));
  return SuccinctDomainSet::from_trie(trie);
}

// Throws on text that is not an IPv6 address, so a typing error stops the test instead of giving a
// wrong range.
std::array<std::uint8_t, 16> v6(std::string_view text) {
  return boost::asio::ip::make_address_v6(std::string(text)).to_bytes();
}

TEST(MrsReader, DomainSetRoundTrips) {
  // One pattern of each kind: a name with its subdomains, a single-label wildcard and an exact
  // name.
  SuccinctDomainSet set = from_patterns({"+.example.com", "*.example.org", "exact.example.net"});
  // The rule count need not agree, and bytes after the payload are ignored.
  Bytes raw = MrsBody().header(0, 12345).domain_set(set.leaves(), set.label_bitmap(), set.labels()).text("tail").raw();
  // A streaming writer's frame with the largest window read is fine too.
  ASSERT_TRUE(read_mrs_rule_set(test::zstd_compress_streamed(raw, 25), RuleSetBehavior::Domain, "sites"));
  auto read = read_mrs_rule_set(test::zstd_compress(raw), RuleSetBehavior::Domain, "sites");
  ASSERT_TRUE(read) << read.error();
  const auto& loaded = std::get<SuccinctDomainSet>(*read);
  // "example.org" must miss because "*" needs one more label. "example.net" must miss because it
  // is only a step on the way to "exact.example.net".
  for (auto [name, in] : std::vector<std::pair<std::string_view, bool>>{{"example.com", true},
                                                                        {"a.b.example.com", true},
                                                                        {"x.example.org", true},
                                                                        {"example.org", false},
                                                                        {"exact.example.net", true},
                                                                        {"example.net", false}}) {
    EXPECT_EQ(loaded.has(name), in) << name;
  }
}

// A set without patterns is valid content: the read must succeed, and lookups must then find
// nothing.
TEST(MrsReader, EmptyDomainSetMatchesNothing) {
  auto read = read_mrs_rule_set(test::mrs_domain_file(SuccinctDomainSet{}), RuleSetBehavior::Domain, "empty");
  ASSERT_TRUE(read) << read.error();
  EXPECT_FALSE(std::get<SuccinctDomainSet>(*read).has("example.com"));
}

TEST(MrsReader, IpRangesRoundTrip) {
  // The first range is one aligned block. The second is unaligned at both ends, so .0 and .7 below
  // test the addresses just outside it. IPv4 and IPv6 may share a file, as only the two ends of
  // one range must agree.
  std::vector<Range> ranges = {
      {mapped_v4(10, 0, 0, 0), mapped_v4(10, 0, 0, 255)},
      {mapped_v4(192, 168, 1, 1), mapped_v4(192, 168, 1, 6)},
      {v6("2001:db8::"), v6("2001:db8::ffff")},
      {mapped_v4(9, 9, 9, 9), mapped_v4(9, 9, 9, 1)},  // first > last: nothing
  };
  // Behaviour byte 1 with a rule count of 4, which includes the inverted range that adds nothing.
  auto read = read_mrs_rule_set(MrsBody().header(1, 4).ranges(ranges).file(), RuleSetBehavior::Ipcidr, "nets");
  ASSERT_TRUE(read) << read.error();
  // A reference into `read`, which has to stay alive while the trie is used.
  const CidrTrie& trie = *std::get<std::shared_ptr<CidrTrie>>(*read);
  for (auto [address, in] : std::vector<std::pair<std::string_view, bool>>{{"10.0.0.0", true},
                                                                           {"10.0.0.255", true},
                                                                           {"10.0.1.0", false},
                                                                           {"192.168.1.1", true},
                                                                           {"192.168.1.6", true},
                                                                           {"192.168.1.0", false},
                                                                           {"192.168.1.7", false},
                                                                           {"2001:db8::abcd", true},
                                                                           {"2001:db8::1:0", false},
                                                                           {"9.9.9.5", false}}) {
    EXPECT_EQ(trie.contains(boost::asio::ip::make_address(std::string(address))), in) << address;
  }
}

TEST(MrsReader, RangeExpansionTable) {
  struct Case {
    bool v6;
    std::array<std::uint8_t, 16> first, last;
    std::vector<std::string> prefixes;
  };
  // Puts the address in the first four octets, the form expand_ip_range takes. Files hold the
  // IPv4-mapped form instead, which mapped_v4 makes.
  auto v4 = [](std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    return std::array<std::uint8_t, 16>{a, b, c, d};
  };
  // The whole-space rows cover the span that needs special care, 2^32 for IPv4 and a wrapped 0 for
  // IPv6. The rows ending at the highest address would run past the top if the step were not
  // checked. In the last row three addresses split into a /127 and a /128, since only two fit the
  // first block.
  const std::vector<Case> cases = {
      {false, v4(10, 0, 0, 0), v4(10, 0, 0, 255), {"10.0.0.0/24"}},
      {false, v4(10, 0, 0, 1), v4(10, 0, 0, 6), {"10.0.0.1/32", "10.0.0.2/31", "10.0.0.4/31", "10.0.0.6/32"}},
      {false, v4(0, 0, 0, 0), v4(255, 255, 255, 255), {"0.0.0.0/0"}},
      {false, v4(255, 255, 255, 254), v4(255, 255, 255, 255), {"255.255.255.254/31"}},
      {false, v4(10, 0, 0, 5), v4(10, 0, 0, 5), {"10.0.0.5/32"}},
      {false, v4(10, 0, 0, 6), v4(10, 0, 0, 5), {}},
      {true, v6("::"), v6("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"), {"::/0"}},
      {true,
       v6("ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe"),
       v6("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"),
       {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe/127"}},
      {true, v6("2001:db8::"), v6("2001:db8::2"), {"2001:db8::/127", "2001:db8::2/128"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    for (const auto& n : expand_ip_range(c.v6, c.first, c.last)) got.push_back(n.to_string());
    // Compares order as well as content: the prefixes must come out ascending.
    EXPECT_EQ(got, c.prefixes);
  }
}

TEST(MrsReader, ClassicalIsRefusedBeforeTheData) {
  // These bytes are no zstd frame either, so getting the behaviour message proves that the
  // behaviour is tested first.
  auto read = read_mrs_rule_set(Bytes{1, 2, 3}, RuleSetBehavior::Classical, "rules");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "MRS format is not supported for classical behavior in rule provider rules");
}

// Each failure with its own file in testdata (most also seed the fuzz target);
// the file must still give the text the writer's bytes give.
struct Fixture {
  std::string file;
  // What the reader is asked for, which the file itself may contradict, as domain_as_ip.mrs does.
  RuleSetBehavior behavior;
  // A function, so the bytes are built only when the loop reaches this entry.
  std::function<Bytes()> make;
  std::string error;
};

// Writes the three arrays as given, with no check, so a tree can be broken in one place at a time.
// In the bitmap, read from the lowest bit, a 0 stands for a label and a 1 ends a node. So 0b110 is
// a root with one label and one child, while 0b10 has a label but no node for it to lead to.
Bytes domain(std::vector<std::uint64_t> leaves, std::vector<std::uint64_t> bitmap, std::vector<std::uint8_t> labels) {
  return MrsBody().header(0).domain_set(leaves, bitmap, labels).file();
}

// Repeats one range, which is enough to reach the limits because the reader counts prefixes before
// any are merged in a trie.
Bytes many_ranges(std::size_t count, Range range) {
  return MrsBody().header(1).ranges(std::vector<Range>(count, range)).file();
}

// Ordered as the reader works: frame, header, domain set payload, then ranges. An entry is valid
// up to the fault it is named for, since an earlier fault would give another message.
std::vector<Fixture> fixtures() {
  const auto D = RuleSetBehavior::Domain;
  const auto I = RuleSetBehavior::Ipcidr;
  // Some numbers in the texts can be worked out. 8,388,609 leaves take 67,108,872 bytes, one word
  // over the limit. In short_leaves.mrs, 100 words ask for 800 bytes and a single i64 follows, so
  // 8 are read. In stream_over_64mib.mrs the header takes 21 bytes, the version 1 and the three
  // lengths 24; those 46 bytes count towards the limit, leaving 67,108,818 for the labels.
  return {
      {"zip_file.mrs", D, [] { return Bytes{'P', 'K', 3, 4, 20, 0, 0, 0}; },
       "Not a Zstandard frame of the current format (it begins with [50, 4b, 03, 04])"},
      {"two_bytes.mrs", D,
       [] {
         // Shorter than the magic itself: the size test must refuse it, and the message lists just
         // the bytes there are.
         return Bytes{0x28, 0xb5};
       },
       "Not a Zstandard frame of the current format (it begins with [28, b5])"},
      {"window_2_27.mrs", D,
       [] { return test::zstd_compress_streamed(MrsBody().header(0).domain_set({}, {}, {}).raw(), 27); },
       "Failed to read MRS magic bytes: zstd: Frame requires too much memory for decoding"},
      {"empty_stream.mrs", D, [] { return MrsBody().file(); },
       "Failed to read MRS magic bytes: unexpected end of data"},
      {"bad_magic.mrs", D, [] { return MrsBody().text("MRS").u8(2).u8(0).i64(0).i64(0).file(); },
       "Invalid MRS magic bytes. Expected [77, 82, 83, 1] but got [77, 82, 83, 2]"},
      {"no_behavior.mrs", D, [] { return MrsBody().text("MRS").u8(1).file(); },
       "Failed to read MRS behavior byte: unexpected end of data"},
      {"behavior_7.mrs", D, [] { return MrsBody().header(7).file(); }, "Invalid MRS behavior byte: 7"},
      {"domain_as_ip.mrs", I, [] { return test::mrs_domain_file(from_patterns({"example.com"})); },
       "MRS behavior mismatch: file contains Domain but expected Ipcidr"},
      {"ip_as_domain.mrs", D, [] { return MrsBody().header(1).ranges({}).file(); },
       "MRS behavior mismatch: file contains Ipcidr but expected Domain"},
      {"negative_rule_count.mrs", D, [] { return MrsBody().header(0, -1).file(); }, "Invalid MRS rule count: -1"},
      {"short_rule_count.mrs", D, [] { return MrsBody().text("MRS").u8(1).u8(0).u8(0).file(); },
       "Failed to read MRS rule count: unexpected end of data"},
      {"extra_length_1.mrs", D, [] { return MrsBody().header(0, 0, 1).u8(0).domain_set({}, {}, {}).file(); },
       "Invalid MRS extra length for v1: expected 0, got 1"},
      {"domain_version_2.mrs", D, [] { return MrsBody().header(0).u8(2).file(); },
       "Unsupported DomainSet version: expected 1, got 2"},
      {"negative_leaves.mrs", D, [] { return MrsBody().header(0).u8(1).i64(-1).file(); },
       "Invalid negative length for Leaves: -1"},
      {"no_bitmap_length.mrs", D, [] { return MrsBody().header(0).u8(1).i64(0).u8(0).file(); },
       "Failed to read MRS LabelBitmap length: unexpected end of data"},
      {"leaves_overflow.mrs", D, [] { return MrsBody().header(0).u8(1).i64(std::int64_t{1} << 62).file(); },
       "Leaves length (4611686018427387904) is too large"},
      {"leaves_over_64mib.mrs", D, [] { return MrsBody().header(0).u8(1).i64(8'388'609).file(); },
       "Leaves data length (67108872) exceeds maximum allowed size (67108864)"},
      {"labels_over_64mib.mrs", D, [] { return MrsBody().header(0).u8(1).i64(0).i64(0).i64(67'108'865).file(); },
       "Labels data length (67108865) exceeds maximum allowed size (67108864)"},
      {"short_leaves.mrs", D, [] { return MrsBody().header(0).u8(1).i64(100).i64(7).file(); },
       "Failed to read Leaves data (800 bytes, 8 read): unexpected end of data"},
      {"stream_over_64mib.mrs", D,
       [] { return MrsBody().header(0).u8(1).i64(0).i64(0).i64(67'108'864).bytes(Bytes(67'108'864, 'a')).file(); },
       "Failed to read Labels data (67108864 bytes, 67108818 read): unexpected end of data (the stream is cut at "
       "67108864 bytes)"},
      {"one_label_no_node.mrs", D, [] { return domain({}, {}, {'a'}); }, "label bitmap ends no node"},
      {"bitmap_word_2.mrs", D, [] { return domain({0}, {2}, {'a'}); }, "1 nodes are joined by 1 labels, not 0"},
      {"labels_missing.mrs", D, [] { return domain({0}, {0b110}, {}); },
       "label bitmap counts 1 labels, the file holds 0"},
      {"node_before_parent.mrs", D, [] { return domain({0}, {0b101}, {'a'}); },
       "node 1 comes before the node that leads to it"},
      {"labels_decrease.mrs", D,
       [] {
         // 0b11100 is a root with two labels and two childless nodes, three nodes in all. The
         // labels of one node have to be in ascending order.
         return domain({0}, {0b11100}, {'b', 'a'});
       },
       "the labels of node 0 do not increase"},
      {"labels_equal.mrs", D,
       [] {
         // Equal labels are refused too: the order must be strict.
         return domain({0}, {0b11100}, {'a', 'a'});
       },
       "the labels of node 0 do not increase"},
      {"leaves_short.mrs", D,
       [] {
         // Three nodes need one word of leaves, and none is given.
         return domain({}, {0b11100}, {'a', 'b'});
       },
       "leaves cover 0 of 3 nodes"},
      {"leaf_past_nodes.mrs", D,
       [] {
         // The nodes are numbered 0 to 2, and bit 3 marks a fourth.
         return domain({0b1000}, {0b11100}, {'a', 'b'});
       },
       "a leaf is marked for a node that is not there"},
      {"leaf_in_extra_word.mrs", D,
       [] {
         // The extra word's lowest bit stands for node 64, far past the last one.
         return domain({0, 1}, {0b11100}, {'a', 'b'});
       },
       "a leaf is marked for a node that is not there"},
      {"ip_version_2.mrs", I, [] { return MrsBody().header(1).u8(2).file(); },
       "Unsupported IpCidrSet version: expected 1, got 2"},
      {"ranges_too_many.mrs", I, [] { return MrsBody().header(1).u8(1).i64(2'097'153).file(); },
       "Ranges count (2097153) exceeds what 67108864 bytes can hold"},
      {"range_0_short.mrs", I, [] { return MrsBody().header(1).u8(1).i64(1).u8(0).file(); },
       "Failed to read IP range #0: unexpected end of data"},
      {"range_mixed_family.mrs", I,
       [] {
         // The IPv4-mapped start is lower than ffff::1, so the pair is not skipped as inverted and
         // does reach the family test.
         return MrsBody().header(1).ranges(std::vector<Range>{{mapped_v4(10, 0, 0, 0), v6("ffff::1")}}).file();
       },
       "Error processing IP range #0: Start and end IP addresses must be of the same family"},
      // 62 prefixes a range: the count limit comes first for IPv4.
      {"ranges_too_many_cidrs.mrs", I,
       [] {
         // 16,912 ranges give 1,048,544 prefixes, still within the limit. The next 62 make
         // 1,048,606, so the range with index 16912 is the one reported.
         return many_ranges(17'000, {mapped_v4(0, 0, 0, 1), mapped_v4(255, 255, 255, 254)});
       },
       "The IP ranges expand to more than 1048576 CIDRs (past range #16912 of 17000)"},
      // 254 prefixes asking 4,222 nodes a range: the node budget comes first
      // for IPv6.
      {"ranges_too_many_nodes.mrs", I,
       [] {
         // 1,986 ranges ask for 8,384,892 nodes, and one more makes 8,389,114, over the budget. By
         // then there are only about 505,000 prefixes, well below the CIDR limit.
         return many_ranges(3'000, {v6("::1"), v6("ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe")});
       },
       "The IP ranges expand to prefixes that ask for more than 8388608 trie nodes (past range #1986 of 3000)"},
  };
}

// The directory comes from a macro that the build has to define.
std::filesystem::path testdata() { return VEXO_RULESET_TESTDATA; }

// A file that cannot be opened gives empty bytes and no error; FailureFixtures tests for that.
Bytes read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The stream is a temporary, closed at the end of the statement, so the file is complete before
// read_file opens it again. A file already there is replaced.
void write_file(const std::filesystem::path& path, const Bytes& data) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// VEXO_WRITE_MRS_FIXTURES=1 writes the files anew from the writer, with two
// valid files beside them for the fuzz target to start from.
TEST(MrsReader, FailureFixtures) {
  // Any value switches writing on, even an empty one, because only the variable's presence is
  // tested.
  bool write = std::getenv("VEXO_WRITE_MRS_FIXTURES") != nullptr;
  if (write) {
    // The two seeds are only written here; the loop below does not read them.
    write_file(testdata() / "valid_domain.seed",
               test::mrs_domain_file(from_patterns({"+.example.com", "*.example.org", "example.net"})));
    write_file(testdata() / "valid_ip.seed",
               MrsBody()
                   .header(1)
                   .ranges(std::vector<Range>{{mapped_v4(10, 0, 0, 1), mapped_v4(10, 0, 0, 6)},
                                              {v6("2001:db8::"), v6("2001:db8::ffff")}})
                   .file());
  }
  for (const Fixture& f : fixtures()) {
    Bytes made = f.make();
    std::filesystem::path path = testdata() / f.file;
    if (write) write_file(path, made);
    // The stored copy guards against the writer and the reader changing together: fresh bytes
    // alone would still agree with each other. In write mode the file has just been replaced, so
    // both copies come from the same bytes.
    for (const Bytes& data : {made, read_file(path)}) {
      // A missing fixture would otherwise show up as a confusing "Not a Zstandard frame" mismatch.
      ASSERT_FALSE(data.empty()) << f.file;
      auto read = read_mrs_rule_set(data, f.behavior, "fixture");
      ASSERT_FALSE(read) << f.file;
      EXPECT_EQ(read.error(), f.error) << f.file;
    }
  }
}

// Half the file still begins with the zstd magic, so the failure comes from a read inside the
// frame. How far decoding gets depends on how the data was compressed, so only the start of the
// message is checked. Both exact() and bytes() put those words in front of the stream's cause.
TEST(MrsReader, CutFrameFailsWithTheReadsContext) {
  Bytes whole = test::mrs_domain_file(from_patterns({"+.example.com", "a.example.org"}));
  Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(whole.size() / 2));
  auto read = read_mrs_rule_set(cut, RuleSetBehavior::Domain, "cut");
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().starts_with("Failed to read")) << read.error();
}

}  // namespace
}  // namespace vexo::engine::ruleset
