#include "engine/tls13/hello/client_hello.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "engine/tls13/hello/hello_test_support.hpp"

namespace vexo::engine::tls13::hello {
namespace {

using namespace test;

// Fixed per-connection values of the fixtures.
const std::string kRandom = "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf";
const std::string kSessionId = "c0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedf";
const std::string kX25519 = "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f";
const std::string kHybrid = times("11", 1216);
const std::string kP256 = "04" + times("26", 64);
// Low nibbles 1..6: G0 0x1a1a, G1 0x2a2a, G2 0x3a3a, G3 0x4a4a, G4 0x5a5a,
// G5 0x6a6a (the high nibbles are ignored).
constexpr GreaseSeed kSeed{0x01, 0x12, 0x23, 0x34, 0x45, 0x56, 0x67, 0x78,
                           0x89, 0x9a, 0xab, 0xbc, 0xcd, 0xde, 0xef, 0xf0};
// A GREASE ECH body: outer, HKDF-SHA256, AES-128-GCM, config id 7, enc,
// 144 payload bytes.
const std::string kEchBody = "00 0001 0001 07 0020" + times("e0", 32) + "0090" + times("99", 144);

HelloInputs fixed_inputs(BrowserFingerprint fingerprint) {
  HelloInputs in;
  in.fingerprint = fingerprint;
  in.server_name = "example.com";
  in.alpn = fingerprint == BrowserFingerprint::ChromeQuic154 ? std::vector<std::string>{"h3"}
                                                             : std::vector<std::string>{"h2", "http/1.1"};
  in.grease_seed = kSeed;
  const auto x = hex(kX25519);
  std::copy(x.begin(), x.end(), in.x25519.begin());
  in.hybrid = hex(kHybrid);
  if (fingerprint == BrowserFingerprint::Firefox152) in.secp256r1 = hex(kP256);
  return in;
}

Bytes serialize_fixed(const ClientHelloSpec& spec) {
  const auto random = hex(kRandom);
  auto body = serialize_hello_body(spec, std::span<const std::uint8_t, 32>(random.data(), 32), hex(kSessionId));
  EXPECT_TRUE(body) << body.error().text;
  return body.value_or(Bytes{});
}

// Extensions shared by several profiles, as the tables give them.
const std::string kGreaseFirst = "5a5a 0000";                                     // GREASE G4, empty
const std::string kGreaseLast = "6a6a 0001 00";                                   // GREASE G5, one zero byte
const std::string kServerName = "0000 0010 000e 00 000b 6578616d706c652e636f6d";  // "example.com"
const std::string kEms = "0017 0000";                                             // extended_master_secret
const std::string kRenegotiation = "ff01 0001 00";                                // renegotiation_info
const std::string kPointFormats = "000b 0002 01 00";                              // ec_point_formats [uncompressed]
const std::string kTicket = "0023 0000";                                          // session_ticket
const std::string kAlpnH2H1 = "0010 000e 000c 02 6832 08 687474702f312e31";       // ALPN h2, http/1.1
const std::string kStatus = "0005 0005 01 0000 0000";                             // status_request, OCSP
const std::string kSct = "0012 0000";                                             // signed_certificate_timestamp
const std::string kPsk = "002d 0002 01 01";                                       // psk_key_exchange_modes [psk_dhe_ke]
const std::string kVersionsGrease = "002b 0007 06 2a2a 0304 0303";                // supported_versions G1, 1.3, 1.2
const std::string kAlpsH2 = "44cd 0005 0003 02 6832";                             // application_settings (new) h2
const std::string kEchSlot = "fe0d 00ba" + kEchBody;                              // encrypted_client_hello
// supported_groups G2, X25519MLKEM768, x25519, secp256r1, secp384r1
const std::string kChromiumGroups = "000a 000c 000a 3a3a 11ec 001d 0017 0018";
// key_share: G2 with key 00; X25519MLKEM768 (1216 bytes); x25519 (32 bytes)
const std::string kChromiumKeyShare = "0033 04ef 04ed 3a3a 0001 00 11ec 04c0" + kHybrid + "001d 0020" + kX25519;
const std::string kChromiumSuites =
    "0020 1a1a 1301 1302 1303 c02b c02f c02c c030 cca9 cca8 c013 c014 009c 009d 002f 0035";

const std::vector<std::string> kChrome131Extensions = {
    kGreaseFirst,
    kServerName,
    kEms,
    kRenegotiation,
    kChromiumGroups,
    kPointFormats,
    kTicket,
    kAlpnH2H1,
    kStatus,
    "000d 0012 0010 0403 0804 0401 0503 0805 0501 0806 0601",  // signature_algorithms (8)
    kSct,
    kChromiumKeyShare,
    kPsk,
    kVersionsGrease,
    "001b 0003 02 0002",  // compress_certificate [brotli]
    kAlpsH2,
    kEchSlot,
    kGreaseLast,
};

const std::vector<std::string> kEdge150Extensions = {
    kGreaseFirst,
    kEms,
    kEchSlot,
    kServerName,
    kSct,
    kStatus,
    kAlpsH2,
    kTicket,
    kPsk,
    kChromiumGroups,
    kAlpnH2H1,
    kChromiumKeyShare,
    "001b 0003 02 0002",  // compress_certificate [brotli]
    kPointFormats,
    kRenegotiation,
    kVersionsGrease,
    "000d 0018 0016 0904 0905 0906 0403 0804 0401 0503 0805 0501 0806 0601",  // signature_algorithms (11)
    kGreaseLast,
};

const std::vector<std::string> kIos26Extensions = {
    kGreaseFirst,
    kServerName,
    kEms,
    kRenegotiation,
    "000a 000e 000c 3a3a 11ec 001d 0017 0018 0019",  // supported_groups G2, hybrid, x25519, P-256, P-384, P-521
    kPointFormats,
    kAlpnH2H1,
    kStatus,
    "000d 0016 0014 0403 0804 0401 0503 0805 0805 0501 0806 0601 0201",  // signature_algorithms (0805 twice)
    kSct,
    kChromiumKeyShare,
    kPsk,
    kVersionsGrease,
    "001b 0003 02 0001",  // compress_certificate [zlib]
    "6a6a 0000",          // GREASE G5, empty
};

const std::vector<std::string> kFirefox152Extensions = {
    kServerName,
    kEms,
    kRenegotiation,
    "000a 0010 000e 11ec 001d 0017 0018 0019 0100 0101",  // supported_groups hybrid .. ffdhe3072
    kPointFormats,
    kTicket,
    kAlpnH2H1,
    kStatus,
    "0022 000a 0008 0403 0503 0603 0203",  // delegated_credentials
    kSct,
    // key_share: X25519MLKEM768, x25519, secp256r1 (65 bytes)
    "0033 052f 052d 11ec 04c0" + kHybrid + "001d 0020" + kX25519 + "0017 0041" + kP256,
    "002b 0005 04 0304 0303",                                                 // supported_versions 1.3, 1.2
    "000d 0018 0016 0403 0503 0603 0804 0805 0806 0401 0501 0601 0203 0201",  // signature_algorithms (11)
    kPsk,
    "001c 0002 4001",               // record_size_limit 16385
    "001b 0007 06 0001 0002 0003",  // compress_certificate [zlib, brotli, zstd]
    kEchSlot,
};

const std::vector<std::string> kChromeQuic154Extensions = {
    "0010 0005 0003 02 6833",                                      // ALPN h3
    "0033 04ea 04e8 11ec 04c0" + kHybrid + "001d 0020" + kX25519,  // key_share hybrid, x25519
    "000a 000a 0008 11ec 001d 0017 0018",                          // supported_groups
    kPsk,
    "000d 0014 0012 0403 0804 0401 0503 0805 0501 0806 0601 0201",  // signature_algorithms (9)
    "001b 0003 02 0002",                                            // compress_certificate [brotli]
    kEchSlot,
    "44cd 0005 0003 02 6833",  // application_settings (new) h3
    "002b 0003 02 0304",       // supported_versions 1.3
    kServerName,
    // trust anchors: 28 identifiers
    "ca34 00ba 00b8"
    "05 82df130201 05 82df130206 05 82df13020d 05 82df13020e 05 82df13020f 05 82df130212 05 82df130213 05 82df130214"
    "08 839a648c9b2d0107 08 839a648c9b2d0108 08 839a648c9b2d0109 08 839a648c9b2d010a 08 839a648c9b2d010b"
    "08 839a648c9b2d010c 08 839a648c9b2d010d 08 839a648c9b2d0112 08 839a648c9b2d0113"
    "04 d6790901 04 d6790904 04 d6790905 04 d6790906 04 d6790907 04 d6790908 04 d679090a 04 d679090b"
    "04 d679090c 04 d679090d 04 d679090f",
};

struct ProfileCase {
  const char* name;
  BrowserFingerprint fingerprint;
  std::string suites;  // with their 16-bit length
  const std::vector<std::string>* extensions;
  friend void PrintTo(const ProfileCase& c, std::ostream* os) { *os << c.name; }
};

class ProfileFixture : public ::testing::TestWithParam<ProfileCase> {};

TEST_P(ProfileFixture, SerialisesToTheTableBytes) {
  const auto& c = GetParam();
  auto spec = build_hello_spec(fixed_inputs(c.fingerprint));
  fill_ech_slot(spec, hex(kEchBody));

  // Extension by extension first, so that a difference names its place.
  ASSERT_EQ(spec.extensions.size(), c.extensions->size());
  Bytes extensions;
  for (std::size_t i = 0; i < spec.extensions.size(); ++i) {
    Bytes one;
    ASSERT_TRUE(serialize_extension(spec.extensions[i], one, extensions.size()));
    EXPECT_EQ(hex_text(one), hex_text(hex((*c.extensions)[i]))) << "extension " << i + 1;
    extensions.insert(extensions.end(), one.begin(), one.end());
  }
  const Bytes expected = cat(
      {hex("0303"),
       hex(kRandom),
       hex("20"),
       hex(kSessionId),
       hex(c.suites),
       hex("01 00"),
       {static_cast<std::uint8_t>(extensions.size() >> 8), static_cast<std::uint8_t>(extensions.size())},
       extensions});
  EXPECT_EQ(hex_text(serialize_fixed(spec)), hex_text(expected));
}

INSTANTIATE_TEST_SUITE_P(
    Profiles, ProfileFixture,
    ::testing::Values(
        ProfileCase{"Chrome131", BrowserFingerprint::Chrome131, kChromiumSuites, &kChrome131Extensions},
        ProfileCase{"ChromeAndroid149", BrowserFingerprint::ChromeAndroid149, kChromiumSuites, &kChrome131Extensions},
        ProfileCase{"Edge150", BrowserFingerprint::Edge150, kChromiumSuites, &kEdge150Extensions},
        ProfileCase{"Ios26", BrowserFingerprint::Ios26,
                    "002a 1a1a 1302 1303 1301 c02c c02b cca9 c030 c02f cca8 c00a c009 c014 c013 009d 009c 0035 002f "
                    "c008 c012 000a",
                    &kIos26Extensions},
        ProfileCase{"Firefox152", BrowserFingerprint::Firefox152,
                    "0020 1301 1303 1302 c02b c02f cca9 cca8 c02c c030 c00a c013 c014 009c 009d 002f 0035",
                    &kFirefox152Extensions},
        ProfileCase{"ChromeQuic154", BrowserFingerprint::ChromeQuic154, "0006 1301 1302 1303",
                    &kChromeQuic154Extensions}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ClientHello, HandshakeHeaderAroundTheBody) {
  auto message = wrap_handshake(hex("aabbcc"));
  ASSERT_TRUE(message);
  EXPECT_EQ(hex_text(*message), "01000003aabbcc");
}

TEST(ClientHello, GreaseValuesFromTheSeed) {
  struct Case {
    GreaseSeed seed;
    std::array<std::uint16_t, 6> values;
    std::uint16_t first_extension;
    std::uint16_t last_extension;
  };
  const Case cases[] = {
      // G5 equal to G4: the last GREASE extension takes G5 XOR 0x1010.
      {{}, {0x0a0a, 0x0a0a, 0x0a0a, 0x0a0a, 0x0a0a, 0x0a0a}, 0x0a0a, 0x1a1a},
      {{0x0f, 0xf3, 0x7a, 0x00, 0x21, 0x91}, {0xfafa, 0x3a3a, 0xaaaa, 0x0a0a, 0x1a1a, 0x1a1a}, 0x1a1a, 0x0a0a},
      {kSeed, {0x1a1a, 0x2a2a, 0x3a3a, 0x4a4a, 0x5a5a, 0x6a6a}, 0x5a5a, 0x6a6a},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(grease_values(c.seed), c.values);
    auto in = fixed_inputs(BrowserFingerprint::Chrome131);
    in.grease_seed = c.seed;
    const auto spec = build_hello_spec(in);
    EXPECT_EQ(spec.cipher_suites.front(), c.values[0]);
    EXPECT_EQ(extension_type(spec.extensions.front()), c.first_extension);
    EXPECT_EQ(extension_type(spec.extensions.back()), c.last_extension);
  }
}

TEST(ClientHello, ShuffledProfiles) {
  EXPECT_TRUE(shuffles(BrowserFingerprint::Chrome131));
  EXPECT_TRUE(shuffles(BrowserFingerprint::ChromeAndroid149));
  EXPECT_TRUE(shuffles(BrowserFingerprint::Edge150));
  EXPECT_TRUE(shuffles(BrowserFingerprint::ChromeQuic154));
  EXPECT_FALSE(shuffles(BrowserFingerprint::Ios26));
  EXPECT_FALSE(shuffles(BrowserFingerprint::Firefox152));
}

Bytes u64(std::uint64_t v) {
  Bytes out(8);
  for (int i = 7; i >= 0; --i, v >>= 8) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
  return out;
}

TEST(ClientHello, ShuffleDrawsFromTheEndAndSkipsGrease) {
  std::vector<HelloExtension> list = {ext::Grease{0x0a0a, {}}, ext::Raw{1, {}}, ext::Raw{2, {}}, ext::Raw{3, {}},
                                      ext::Grease{0x1a1a, {}}};
  // i=4: j=2, position 4 is GREASE: nothing moves. i=3: 2^64-1 lies past
  // the last multiple of 4 and is drawn again; 5 mod 4 = 1: swap 3 and 1.
  // i=2: j=0 is GREASE. i=1: 3 mod 2 = 1, swap with itself.
  ScriptedRandom random{cat({u64(7), u64(~std::uint64_t{0}), u64(5), u64(0), u64(3)})};
  ASSERT_TRUE(shuffle_extensions(list, random.source()));
  EXPECT_EQ(types_of(list), (std::vector<std::uint16_t>{0x0a0a, 3, 2, 1, 0x1a1a}));
  EXPECT_EQ(*random.used, 40u);
}

TEST(ClientHello, ShuffleKeepsGreaseEndsAndVariesTheRest) {
  const auto base = build_hello_spec(fixed_inputs(BrowserFingerprint::Chrome131)).extensions;
  auto sorted_middle = [](std::vector<std::uint16_t> types) {
    std::vector<std::uint16_t> middle(types.begin() + 1, types.end() - 1);
    std::sort(middle.begin(), middle.end());
    return middle;
  };
  std::set<std::vector<std::uint16_t>> orders;
  const auto random = system_random();
  for (int run = 0; run < 8; ++run) {
    auto list = base;
    ASSERT_TRUE(shuffle_extensions(list, random));
    const auto types = types_of(list);
    EXPECT_EQ(types.front(), extension_type(base.front()));
    EXPECT_EQ(types.back(), extension_type(base.back()));
    EXPECT_EQ(sorted_middle(types), sorted_middle(types_of(base)));
    orders.insert(types);
  }
  // 16 movable extensions: eight equal orders in a row would be a broken source.
  EXPECT_GT(orders.size(), 1u);
}

TEST(ClientHello, ShuffleRandomFailure) {
  auto list = build_hello_spec(fixed_inputs(BrowserFingerprint::Edge150)).extensions;
  auto result = shuffle_extensions(list, failing_random());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, HelloError::Kind::FailedToGetRandomBytes);
  // Fewer than two extensions draw nothing.
  std::vector<HelloExtension> one = {ext::SessionTicket{}};
  EXPECT_TRUE(shuffle_extensions(one, failing_random()));
}

TEST(ClientHello, FirefoxWithoutP256ShareSendsZeros) {
  auto in = fixed_inputs(BrowserFingerprint::Firefox152);
  in.secp256r1.reset();
  const auto spec = build_hello_spec(in);
  const auto& shares = std::get<ext::KeyShare>(spec.extensions[10]).entries;
  ASSERT_EQ(shares.size(), 3u);
  EXPECT_EQ(shares[2], (KeyShareEntry{group::kSecp256r1, Bytes(65, 0x00)}));
}

TEST(ClientHello, WithoutHybridShareTheHybridEntryIsLeftOut) {
  for (auto fp : {BrowserFingerprint::Chrome131, BrowserFingerprint::Ios26, BrowserFingerprint::Firefox152,
                  BrowserFingerprint::ChromeQuic154}) {
    auto in = fixed_inputs(fp);
    in.hybrid.reset();
    for (const auto& e : build_hello_spec(in).extensions) {
      if (const auto* shares = std::get_if<ext::KeyShare>(&e)) {
        for (const auto& entry : shares->entries) EXPECT_NE(entry.group, group::kX25519MlKem768);
      }
      if (const auto* groups = std::get_if<ext::SupportedGroups>(&e)) {
        // Safari keeps listing the group.
        const bool listed = std::count(groups->groups.begin(), groups->groups.end(), group::kX25519MlKem768) > 0;
        EXPECT_EQ(listed, fp == BrowserFingerprint::Ios26);
      }
    }
  }
}

TEST(ClientHello, EmptyAlpnListStillSendsTheExtension) {
  auto in = fixed_inputs(BrowserFingerprint::Chrome131);
  in.alpn.clear();
  const auto spec = build_hello_spec(in);
  Bytes out;
  ASSERT_TRUE(serialize_extension(spec.extensions[7], out, 0));
  EXPECT_EQ(hex_text(out), "001000020000");
}

TEST(ClientHello, RetryHelloKeepsOrderAndPutsTheCookieBeforeTheLastGrease) {
  auto first = build_hello_spec(fixed_inputs(BrowserFingerprint::Chrome131));
  ASSERT_TRUE(shuffle_extensions(first.extensions, system_random()));
  const KeyShareEntry share{group::kSecp256r1, hex(kP256)};
  auto second = retry_hello_spec(first, share, hex("c00c1e"));
  ASSERT_TRUE(second);

  auto types = types_of(second->extensions);
  ASSERT_EQ(types.size(), first.extensions.size() + 1);
  EXPECT_EQ(types[types.size() - 2], ext_type::kCookie);
  EXPECT_EQ(std::get<ext::Raw>(second->extensions[types.size() - 2]).body, hex("0003 c00c1e"));
  types.erase(types.end() - 2);
  EXPECT_EQ(types, types_of(first.extensions));
  EXPECT_EQ(second->cipher_suites, first.cipher_suites);
  for (std::size_t i = 0; i < first.extensions.size(); ++i) {
    const auto& now = second->extensions[i == first.extensions.size() - 1 ? i + 1 : i];
    if (const auto* shares = std::get_if<ext::KeyShare>(&now)) {
      EXPECT_EQ(shares->entries, std::vector<KeyShareEntry>{share});
    } else {
      EXPECT_EQ(now, first.extensions[i]) << "extension " << i;
    }
  }
}

TEST(ClientHello, RetryHelloCookieEdges) {
  // No GREASE: the cookie goes last; no cookie: nothing is added.
  const auto firefox = build_hello_spec(fixed_inputs(BrowserFingerprint::Firefox152));
  auto second = retry_hello_spec(firefox, {group::kX25519, hex(kX25519)}, hex("01"));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->extensions.back(), HelloExtension(ext::Raw{ext_type::kCookie, hex("0001 01")}));
  second = retry_hello_spec(firefox, {group::kX25519, hex(kX25519)}, std::nullopt);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->extensions.size(), firefox.extensions.size());

  auto too_long = retry_hello_spec(firefox, {group::kX25519, hex(kX25519)}, Bytes(65536, 0x01));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), (HelloError{HelloError::Kind::General, "HRR cookie exceeds 65535 bytes"}));
}

TEST(ClientHello, InsertBeforeLastGrease) {
  struct Case {
    std::vector<HelloExtension> list;
    std::vector<std::uint16_t> after;
  };
  const ext::Raw added{ext_type::kQuicTransportParameters, {}};
  const Case cases[] = {
      {{ext::Grease{0x0a0a, {}}, ext::SessionTicket{}, ext::Grease{0x1a1a, {}}}, {0x0a0a, 0x0023, 0x0039, 0x1a1a}},
      {{ext::SessionTicket{}}, {0x0023, 0x0039}},
      {{}, {0x0039}},
  };
  for (const auto& c : cases) {
    ClientHelloSpec spec;
    spec.extensions = c.list;
    insert_before_last_grease(spec, added);
    EXPECT_EQ(types_of(spec.extensions), c.after);
  }
}

TEST(ClientHello, EchSlotOfEachProfile) {
  const ext::EchOuter offer{0x0001, 0x0001, 0x2a, hex("e1"), hex("f1f2")};
  for (auto fp : {BrowserFingerprint::Chrome131, BrowserFingerprint::ChromeAndroid149, BrowserFingerprint::Edge150,
                  BrowserFingerprint::Firefox152, BrowserFingerprint::ChromeQuic154}) {
    auto spec = build_hello_spec(fixed_inputs(fp));
    const auto types = types_of(spec.extensions);
    const auto slot = std::find(types.begin(), types.end(), ext_type::kEncryptedClientHello) - types.begin();
    ASSERT_LT(slot, static_cast<std::ptrdiff_t>(types.size()));
    EXPECT_EQ(std::get<ext::Raw>(spec.extensions[slot]).body, ech_placeholder_body());
    ASSERT_TRUE(set_ech_extension(spec, offer));
    EXPECT_EQ(spec.extensions[slot], HelloExtension(offer));
    EXPECT_EQ(types_of(spec.extensions), types);
  }

  auto ios = build_hello_spec(fixed_inputs(BrowserFingerprint::Ios26));
  const auto before = ios;
  fill_ech_slot(ios, hex(kEchBody));
  EXPECT_EQ(ios, before);
  auto refused = set_ech_extension(ios, offer);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text,
            "the selected uTLS fingerprint has no encrypted_client_hello extension, so it cannot carry an ECH offer");
}

TEST(ClientHello, FixedRawBodies) {
  EXPECT_EQ(hex_text(*alps_body({"h2"})), "0003026832");
  const Bytes placeholder = ech_placeholder_body();
  EXPECT_EQ(hex_text(placeholder), hex_text(hex("00 0001 0001 00 0020" + times("00", 32) + "0060" + times("00", 96))));
  EXPECT_EQ(placeholder.size(), 138u);
}

TEST(ClientHello, GreaseEchPayloadOfTheChromiumProfiles) {
  std::array<std::uint8_t, 32> enc{};
  enc.fill(0x5e);
  for (auto fp : {BrowserFingerprint::Chrome131, BrowserFingerprint::ChromeAndroid149, BrowserFingerprint::Edge150,
                  BrowserFingerprint::ChromeQuic154}) {
    const auto spec = build_hello_spec(fixed_inputs(fp));
    // The length byte's two low bits pick the size.
    struct Draw {
      std::uint8_t r;
      std::size_t length;
      std::string length_hex;
    };
    for (const auto& d :
         {Draw{0x00, 144, "0090"}, Draw{0x05, 176, "00b0"}, Draw{0xfe, 208, "00d0"}, Draw{0x03, 240, "00f0"}}) {
      ScriptedRandom random{cat({{d.r, 0x2a}, Bytes(d.length, 0x77)})};
      auto body = grease_ech_payload(std::nullopt, spec, fp, random.source(), enc);
      ASSERT_TRUE(body);
      // outer, HKDF-SHA256, AES-128-GCM, config id, the given enc, payload
      EXPECT_EQ(hex_text(*body),
                "00"
                "0001"
                "0001"
                "2a"
                "0020" +
                    times("5e", 32) + d.length_hex + times("77", d.length));
    }
    // With no x25519 key the enc is random too.
    ScriptedRandom random{cat({{0x00, 0x2a}, Bytes(32, 0x6e), Bytes(144, 0x77)})};
    auto body = grease_ech_payload(std::nullopt, spec, fp, random.source(), std::nullopt);
    ASSERT_TRUE(body);
    EXPECT_EQ(hex_text(*body),
              "00"
              "0001"
              "0001"
              "2a"
              "0020" +
                  times("6e", 32) + "0090" + times("77", 144));
  }
}

TEST(ClientHello, GreaseEchPayloadOfFirefox) {
  const auto spec = build_hello_spec(fixed_inputs(BrowserFingerprint::Firefox152));
  // The inner hello estimate: 40 + 2 x 16 suites + 1 method = 73; copied:
  // server_name 20, renegotiation_info 5, delegated_credentials 14, SCT 4,
  // supported_versions as [1.3] 7, record_size_limit 6,
  // compress_certificate 11, the inner ECH marker 5 = 72; six referenced
  // (groups, ALPN, status, key share, signatures, PSK modes): 5 + 12 = 17.
  // 162 rounds up to 192, plus 16 = 208. The enc is random even with a key.
  ScriptedRandom random{cat({{0x2a}, Bytes(32, 0x6e), Bytes(208, 0x77)})};
  std::array<std::uint8_t, 32> enc{};
  auto body = grease_ech_payload(std::nullopt, spec, BrowserFingerprint::Firefox152, random.source(), enc);
  ASSERT_TRUE(body);
  EXPECT_EQ(hex_text(*body),
            "00"
            "0001"
            "0001"
            "2a"
            "0020" +
                times("6e", 32) + "00d0" + times("77", 208));

  auto in = fixed_inputs(BrowserFingerprint::Firefox152);
  in.server_name.assign(65500, 'a');
  auto too_long = grease_ech_payload(std::nullopt, build_hello_spec(in), BrowserFingerprint::Firefox152,
                                     system_random(), std::nullopt);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().text, "GREASE ECH payload exceeds 65535 bytes");
}

TEST(ClientHello, GreaseEchPayloadKeptOrFailing) {
  const auto spec = build_hello_spec(fixed_inputs(BrowserFingerprint::Chrome131));
  const Bytes kept = hex(kEchBody);
  auto again = grease_ech_payload(kept, spec, BrowserFingerprint::Chrome131, failing_random(), std::nullopt);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, kept);

  // The source fails at the length byte, at the config id, and at the payload.
  for (std::size_t available : {0u, 1u, 2u + 32u}) {
    ScriptedRandom random{Bytes(available, 0x00)};
    auto failed = grease_ech_payload(std::nullopt, spec, BrowserFingerprint::Chrome131, random.source(), std::nullopt);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, HelloError::Kind::FailedToGetRandomBytes);
  }
}

TEST(ClientHello, InnerSupportedVersions) {
  const HelloExtension only13 = ext::SupportedVersions{{kTls13}};
  EXPECT_EQ(inner_supported_versions(ext::SupportedVersions{{0x2a2a, kTls13, kTls12}}), only13);
  EXPECT_EQ(inner_supported_versions(ext::SupportedVersions{{kTls12}}), only13);
  EXPECT_EQ(inner_supported_versions(only13), std::nullopt);
  EXPECT_EQ(inner_supported_versions(ext::SessionTicket{}), std::nullopt);
}

TEST(ClientHello, EchInnerHelloFromTheOuterSpec) {
  ClientHelloSpec outer;
  outer.cipher_suites = {0x1301};
  outer.compression_methods = {0x00};
  outer.extensions = {
      ext::Grease{0x0a0a, {}},
      ext::ServerName{{'p', 'u', 'b'}},
      ext::ExtendedMasterSecret{},
      ext::SupportedGroups{{group::kX25519}},
      ext::EcPointFormats{{0x00}},
      ext::Alpn{{"h2"}},
      ext::Raw{0x4469, {0x01}},
      ext::KeyShare{{{group::kX25519, Bytes(32, 0x01)}}},
      ext::SupportedVersions{{kTls13, kTls12}},
      ext::Raw{ext_type::kEncryptedClientHello, {0x00}},
      ext::SessionTicket{},
  };
  const auto inner = ech_inner_hello(outer, "real.example");
  const HelloExtension real_name = ext::ServerName{{'r', 'e', 'a', 'l', '.', 'e', 'x', 'a', 'm', 'p', 'l', 'e'}};
  // One reference list where the first referenced extension was.
  EXPECT_EQ(inner.encoded.extensions,
            (std::vector<HelloExtension>{
                ext::Grease{0x0a0a, {}}, real_name,
                ext::EchOuterExtensions{{ext_type::kSupportedGroups, ext_type::kAlpn, ext_type::kKeyShare}},
                ext::Raw{0x4469, {0x01}}, ext::SupportedVersions{{kTls13}}, ext::EchInner{}}));
  // In full, the referenced ones in that place and in order.
  EXPECT_EQ(inner.full.extensions,
            (std::vector<HelloExtension>{ext::Grease{0x0a0a, {}}, real_name, outer.extensions[3], outer.extensions[5],
                                         outer.extensions[7], ext::Raw{0x4469, {0x01}},
                                         ext::SupportedVersions{{kTls13}}, ext::EchInner{}}));
  EXPECT_EQ(inner.full.cipher_suites, outer.cipher_suites);
  // No name: none in the inner hello either.
  const auto nameless = ech_inner_hello(outer, "");
  EXPECT_TRUE(std::none_of(nameless.encoded.extensions.begin(), nameless.encoded.extensions.end(),
                           [](const HelloExtension& e) { return std::holds_alternative<ext::ServerName>(e); }));
}

TEST(ClientHello, EchInnerPadding) {
  struct Case {
    std::size_t encoded;
    std::size_t name;
    std::uint8_t maximum_name_length;
    std::size_t padding;
  };
  const Case cases[] = {
      {100, 12, 0, 252},  // 255 - 12 = 243, then 343 up to 352
      {100, 12, 32, 28},  // 20, then 120 up to 128
      {100, 40, 32, 28},  // a name over the maximum: none, then 100 up to 128
      {100, 0, 32, 60},   // no name: 32 + 9, then 141 up to 160
      {96, 32, 32, 0},    // already a multiple of 32
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ech_inner_padding(c.encoded, c.name, c.maximum_name_length), c.padding)
        << c.encoded << " " << c.name << " " << int(c.maximum_name_length);
  }
}

}  // namespace
}  // namespace vexo::engine::tls13::hello
