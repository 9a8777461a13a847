// The tls13 fuzz targets' seeds carry whole handshakes for the client of
// the target's fixed random sequence; a change of the client's hello bytes
// (a profile, ML-KEM) breaks them. Make them again with
//   VEXO_SOURCE_DIR=<source folder> vexo_tls13_tests
//     --gtest_also_run_disabled_tests --gtest_filter=FuzzSeeds.DISABLED_Make

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "engine/tls13/handshake.hpp"
#include "engine/tls13/scripted_server_test_support.hpp"
#include "engine/tls13/tls13_test_support.hpp"

namespace vexo::engine::tls13 {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// Builds the binary seed files by running a client against a scripted server in memory, and
// replays the stored files to check that each still leads the client to its expected end. The
// makers and the test meet in one format: a selector byte that picks the client configuration,
// then length-prefixed pieces, with an epoch byte before each piece in the handshake and ECH
// seeds. The makers record just the server's side, so a replay works only while the client sends
// the same hello for the same selector. Both tests find the files through an environment variable.
std::optional<fs::path> seed_folder() {
  const char* source = std::getenv("VEXO_SOURCE_DIR");
  // An unset variable is left to the caller: the replay test skips, while the making test fails.
  if (!source) return std::nullopt;
  return fs::path(source) / "engine/tls13/fuzz_seeds";
}

Bytes read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct SeedServer {
  TestPki pki;
  ScriptOptions options(bool quic) const {
    ScriptOptions o;
    o.certificate = proxy::transport::testing::cert_der(pki.server.get());
    // The key is borrowed from pki, so the SeedServer must stay alive as long as a server built
    // from these options.
    o.key = pki.server_key.get();
    // ALPN nests two lengths: 0, 3 is the size of the whole list, and 2 the size of its one name,
    // "h2".
    o.ee_extensions = extension_bytes(hello::ext_type::kAlpn, Bytes{0, 3, 2, 'h', '2'});
    if (quic) {
      const Bytes parameters = extension_bytes(hello::ext_type::kQuicTransportParameters, Bytes{4, 5});
      o.ee_extensions.insert(o.ee_extensions.end(), parameters.begin(), parameters.end());
    }
    return o;
  }
};

// The header's length must be kept in step with the body: 16 bytes follow the first four.
const Bytes kTicket = {4, 0, 0, 16, 0, 0, 0, 60, 1, 2, 3, 4, 1, 9, 0, 2, 7, 7, 0, 0};
const Bytes kKeyUpdate = {24, 0, 0, 1, 1};

// The selector, then pieces of a 16-bit length (after an epoch byte for
// the handshake way in).
Bytes handshake_seed(const SeedServer& peer, std::uint8_t selector) {
  const bool quic = fuzz_client_config(selector).quic_transport_parameters.has_value();
  ClientHandshake client(fuzz_client_config(selector));
  EXPECT_TRUE(client.start());
  ScriptedServer server(peer.options(quic));
  const Bytes server_hello = server.server_hello(client.next_event()->data);
  Bytes after = kTicket;
  // QUIC has its own key update and forbids the TLS message, so a QUIC client would fail on it.
  if (!quic) after.insert(after.end(), kKeyUpdate.begin(), kKeyUpdate.end());
  Bytes seed = {selector};
  // Braced initialisers run left to right, but server_hello is already made above, so the flight
  // always comes after it.
  const std::pair<std::uint8_t, Bytes> pieces[] = {
      {0, server_hello}, {1, joined_messages(server.flight())}, {2, after}};
  for (const auto& [epoch, piece] : pieces) {
    seed.push_back(epoch);
    wire::put_prefixed(seed, piece, 2);
  }
  return seed;
}

// Makes the same handshake as sealed records for a whole connection, then adds data, a ticket, a
// key update, more data and a close. The options are built without QUIC, so the selector must name
// a configuration that runs over records.
Bytes records_seed(const SeedServer& peer, std::uint8_t selector) {
  auto connection = Tls13Connection::create(fuzz_client_config(selector));
  Bytes out;
  (*connection)->take_output(out);
  ScriptedServer server(peer.options(false));
  Bytes records;
  record::append_plaintext(record::kHandshake, server.server_hello(first_message(plaintext_handshake(out))), records);
  const std::uint8_t one = 1;
  record::append_plaintext(record::kChangeCipherSpec, std::span(&one, 1), records);
  // Each call starts a fresh cipher for one secret, since TLS 1.3 restarts the record count with
  // every new key. The suite is fixed here, so the handshake has to settle on the same one.
  const auto sealer = [](const Bytes& secret) {
    auto cipher = std::make_unique<record::RecordCipher>();
    EXPECT_TRUE(cipher->install(TrafficSecret{CipherSuite::Aes128GcmSha256, secret}, true));
    return cipher;
  };
  const Bytes hello_text = bytes_of("hello");
  sealer(server.server_handshake_secret())->seal(record::kHandshake, joined_messages(server.flight()), records);
  // One cipher seals all three records, because the record number goes into each nonce and must
  // run on from record to record.
  auto application = sealer(server.server_application_secret());
  application->seal(record::kApplicationData, hello_text, records);
  application->seal(record::kHandshake, kTicket, records);
  application->seal(record::kHandshake, kKeyUpdate, records);
  // The key update is the last record under the old secret; whatever follows it must use the next
  // one.
  auto updated = sealer(server.next_secret(server.server_application_secret()));
  updated->seal(record::kApplicationData, hello_text, records);
  updated->seal(record::kAlert, Bytes{1, alert::kCloseNotify}, records);
  // Three pieces, cut inside the first and the last record.
  Bytes seed = {selector};
  // A record header takes 5 bytes, so 7 cuts two bytes into the first record's body. The closing
  // alert takes at least 5 + 2 + 1 + 16 = 24 bytes, so a cut 9 bytes from the end falls inside it.
  const std::size_t a = 7, b = records.size() - 9;
  wire::put_prefixed(seed, std::span(records).first(a), 2);
  wire::put_prefixed(seed, std::span(records).subspan(a, b - a), 2);
  wire::put_prefixed(seed, std::span(records).subspan(b), 2);
  return seed;
}

// Chrome131 and ChromeQuic154 into the core; Chrome131 and Edge150 (no
// OpenSSL-made share in their hellos) as records.
struct SeedFile {
  const char* name;
  std::uint8_t selector;
};
constexpr SeedFile kHandshakeSeeds[] = {{"handshake_messages.bin", 0x01}, {"quic_handshake.bin", 0x0b}};
constexpr SeedFile kRecordSeeds[] = {{"records_chrome.bin", 0x00}, {"records_edge.bin", 0x06}};

// The ECH target's seeds: the server holding fuzz_ech_key takes the offer
// (Chrome131; the stock hello after a HelloRetryRequest) or turns it down
// with retry configurations (Edge150).
struct EchSeedFile {
  const char* name;
  std::uint8_t selector;
  bool retry;
  bool accept;
};
constexpr EchSeedFile kEchSeeds[] = {
    {"ech_accepted.bin", 0, false, true}, {"ech_stock_retry.bin", 5, true, true}, {"ech_refused.bin", 2, false, false}};
// Compared word for word with the client's error, so a new wording there must be copied here.
constexpr std::string_view kEchRefusedText =
    "the server rejected ECH and sent retry configurations (ech-opts.config is out of date)";

Bytes ech_seed(const SeedServer& peer, const EchSeedFile& file) {
  ClientHandshake client(fuzz_ech_client_config(file.selector));
  EXPECT_TRUE(client.start());
  const bool quic = fuzz_ech_client_config(file.selector).quic_transport_parameters.has_value();
  auto options = peer.options(quic);
  options.ech = ech_key_of(fuzz_ech_key(), kFuzzEchPublicName);
  options.ech_accept = file.accept;
  // A refusing server offers the configurations of the very key it holds.
  if (!file.accept) options.ech_retry_configs = options.ech->list();
  ScriptedServer server(std::move(options));
  Bytes seed = {file.selector};
  const auto piece = [&](std::uint8_t epoch, const Bytes& bytes) {
    seed.push_back(epoch);
    wire::put_prefixed(seed, bytes, 2);
  };
  Bytes hello = client.next_event()->data;
  if (file.retry) {
    // A cookie alone: a new share would be OpenSSL's, not of the fixed
    // random sequence.
    const Bytes retry = server.hello_retry_request(hello, std::nullopt);
    piece(0, retry);
    // The client must take in the retry before it can give its second hello, which is the one the
    // server hello has to answer.
    EXPECT_TRUE(client.feed(Epoch::Initial, retry));
    hello = client.next_event()->data;
  }
  piece(0, server.server_hello(hello));
  piece(1, joined_messages(server.flight()));
  return seed;
}

// The pieces of a seed after its selector (and epoch bytes).
std::vector<std::pair<std::uint8_t, Bytes>> pieces_of(const Bytes& seed, bool epochs) {
  std::vector<std::pair<std::uint8_t, Bytes>> out;
  wire::Reader r(wire::View(seed).subspan(1));
  while (!r.empty()) {
    const std::uint8_t epoch = epochs ? r.u8().value_or(0) : 0;
    auto piece = r.prefixed(2);
    // A length that runs past the end stops the reading, and the pieces before it are kept.
    if (!piece) break;
    out.emplace_back(epoch, Bytes(piece->begin(), piece->end()));
  }
  return out;
}

TEST(FuzzSeeds, CarryWholeHandshakes) {
  const auto folder = seed_folder();
  if (!folder) GTEST_SKIP() << "VEXO_SOURCE_DIR is not set (CTest sets it to the source folder)";
  const char* remake = "the client's hello bytes changed: make the seeds again (fuzz_seeds_test.cpp says how)";
  for (const auto& seed : kHandshakeSeeds) {
    SCOPED_TRACE(seed.name);
    ClientHandshake client(fuzz_client_config(seed.selector));
    ASSERT_TRUE(client.start());
    for (const auto& [epoch, piece] : pieces_of(read_file(*folder / seed.name), true)) {
      // A failed ASSERT leaves the whole test, so the seeds after this one go unchecked in that
      // run.
      ASSERT_TRUE(client.feed(static_cast<Epoch>(epoch), piece)) << remake;
    }
    EXPECT_TRUE(client.done()) << remake;
  }
  for (const auto& seed : kEchSeeds) {
    SCOPED_TRACE(seed.name);
    ClientHandshake client(fuzz_ech_client_config(seed.selector));
    ASSERT_TRUE(client.start());
    TlsResult<void> fed;
    for (const auto& [epoch, piece] :
         pieces_of(read_file(folder->parent_path() / "ech_fuzz_seeds" / seed.name), true)) {
      fed = client.feed(static_cast<Epoch>(epoch), piece);
      // A refusal is the expected end of one seed, so the error is kept and judged after the loop
      // instead of asserted here.
      if (!fed) break;
    }
    if (seed.accept) {
      ASSERT_TRUE(fed) << fed.error().text << ": " << remake;
      EXPECT_TRUE(client.done()) << remake;
      EXPECT_TRUE(client.summary().ech_accepted);
    } else {
      ASSERT_FALSE(fed) << remake;
      EXPECT_EQ(fed.error().text, kEchRefusedText) << remake;
    }
  }
  for (const auto& seed : kRecordSeeds) {
    SCOPED_TRACE(seed.name);
    auto connection = Tls13Connection::create(fuzz_client_config(seed.selector));
    ASSERT_TRUE(connection);
    for (const auto& [epoch, piece] : pieces_of(read_file(*folder / seed.name), false)) {
      ASSERT_TRUE((*connection)->feed(piece)) << remake;
    }
    // The close comes last and under the updated secret, so seeing it shows that the records were
    // read to the end.
    EXPECT_TRUE((*connection)->peer_closed()) << remake;
    // One "hello" was sealed before the key update and one after it, so the doubled text shows
    // that the client changed keys.
    EXPECT_EQ(read_all(**connection), bytes_of("hellohello"));
  }
}

// Overwrites the stored seeds in the source folder, which is why it runs only when disabled tests
// are asked for.
TEST(FuzzSeeds, DISABLED_Make) {
  const auto folder = seed_folder();
  ASSERT_TRUE(folder) << "VEXO_SOURCE_DIR names the source folder";
  const SeedServer peer;
  const auto write = [&](const char* name, const Bytes& seed) {
    std::ofstream(*folder / name, std::ios::binary).write(reinterpret_cast<const char*>(seed.data()), seed.size());
  };
  for (const auto& seed : kHandshakeSeeds) write(seed.name, handshake_seed(peer, seed.selector));
  for (const auto& seed : kRecordSeeds) write(seed.name, records_seed(peer, seed.selector));
  for (const auto& seed : kEchSeeds) {
    const Bytes bytes = ech_seed(peer, seed);
    // The ECH seeds live in a folder beside fuzz_seeds, out of reach of the write helper.
    std::ofstream(folder->parent_path() / "ech_fuzz_seeds" / seed.name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  // A TLS 1.2 ServerHello and a fatal alert, as records.
  write("tls12_server_hello.bin",
        Bytes{0x00, 0x00, 0x0e, 0x16, 0x03, 0x03, 0x00, 0x09, 0x02, 0x00, 0x00, 0x05, 0x03, 0x03, 0x00, 0x00, 0x00});
  // Uses the record seeds' layout: selector 2, then the length 0x0007 for a 5-byte record header
  // and a 2-byte alert.
  write("alert.bin", Bytes{0x02, 0x00, 0x07, 0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x28});
}

}  // namespace
}  // namespace vexo::engine::tls13
