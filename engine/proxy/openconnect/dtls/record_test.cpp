// Byte-level checks of the DTLS record layer and key schedule: the PRFs
// against HMAC-built P_hash, the key block, GCM and CBC layouts against
// EVP directly, the replay window, the record walk and datagram opening.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <sstream>

#include "engine/proxy/openconnect/dtls/cipher.hpp"
#include "engine/proxy/openconnect/dtls/prf.hpp"
#include "engine/proxy/openconnect/dtls/record.hpp"

namespace vexo::engine::proxy::openconnect::dtls {
namespace record_test_detail {

using Bytes = std::vector<std::uint8_t>;

// Values run upward from `start` and wrap past 255, so up to 256 bytes are all distinct. A piece
// taken from the wrong offset or in the wrong order therefore compares unequal.
Bytes counting_bytes(std::size_t n, std::uint8_t start = 0) {
  Bytes out(n);
  std::iota(out.begin(), out.end(), start);
  return out;
}

// RFC 5246's P_hash on the one-shot HMAC: independent of the KDF under test.
Bytes p_hash(const EVP_MD* md, std::span<const std::uint8_t> secret, const Bytes& seed, std::size_t n) {
  Bytes out;
  unsigned char a[EVP_MAX_MD_SIZE];
  unsigned int a_len = 0;
  // `a` starts as A(1), the HMAC of the seed alone. It is fed into each output block but is never
  // output itself.
  HMAC(md, secret.data(), static_cast<int>(secret.size()), seed.data(), seed.size(), a, &a_len);
  // Whole digests are appended until at least n bytes exist. For n = 100, SHA-256 takes four
  // rounds (128 bytes) and SHA-384 takes three (144 bytes).
  while (out.size() < n) {
    Bytes input(a, a + a_len);
    input.insert(input.end(), seed.begin(), seed.end());
    unsigned char block[EVP_MAX_MD_SIZE];
    unsigned int block_len = 0;
    HMAC(md, secret.data(), static_cast<int>(secret.size()), input.data(), input.size(), block, &block_len);
    out.insert(out.end(), block, block + block_len);
    // A(i) advances to A(i+1) only after its block has been made. Moving this step up would drop
    // the first block and shift the whole stream.
    HMAC(md, secret.data(), static_cast<int>(secret.size()), a, a_len, a, &a_len);
  }
  // Drops the unused tail of the last digest, such as 28 of the 128 bytes made for a 100-byte
  // SHA-256 request.
  out.resize(n);
  return out;
}

// Joins the label, without a terminating zero, to `a` and then `b`. The order belongs to the
// caller: the master secret puts the client random first, the key expansion the server random.
Bytes label_seed(std::string_view label, const Bytes& a, const Bytes& b) {
  Bytes seed(label.begin(), label.end());
  seed.insert(seed.end(), a.begin(), a.end());
  seed.insert(seed.end(), b.begin(), b.end());
  return seed;
}

// Returns a reference into the suite table, and the sessions built below keep its address, so the
// table has to outlive them.
const DtlsCipherSuite& suite_with_id(std::uint16_t id) {
  for (const auto& suite : dtls_cipher_suites())
    if (suite.id == id) return suite;
  // An id that is not in the table ends the calling test here, so no test runs on some other
  // suite.
  throw std::logic_error("no such suite");
}

TEST(DtlsPrf, Tls12PrfsMatchPHash) {
  const Bytes secret = counting_bytes(48, 1);
  const Bytes a = counting_bytes(32, 0x40), b = counting_bytes(32, 0x80);
  const Bytes seed = label_seed("key expansion", a, b);
  for (auto [kind, md] : {std::pair{DtlsPrfKind::Sha256, EVP_sha256()}, std::pair{DtlsPrfKind::Sha384, EVP_sha384()}}) {
    // 100 is a multiple of neither digest size: 3 * 32 and 2 * 48 both stop at 96, so each PRF
    // must cut its last block to 4 bytes.
    Bytes out(100);
    dtls_prf(kind, secret, "key expansion", a, b, out);
    EXPECT_EQ(out, p_hash(md, secret, seed, 100));
  }
}

// Each half is the secret's length divided by two and rounded up. For 11 bytes that is 6, so the
// second half starts at 11 - 6 = 5 and byte 5 belongs to both.
TEST(DtlsPrf, Tls10PrfSplitsAnElevenByteSecretWithOneByteShared) {
  const Bytes secret = counting_bytes(11, 0xA0);
  const Bytes a = counting_bytes(13, 3);
  const Bytes seed = label_seed("test label", a, {});
  // 80 bytes is five MD5 blocks but four SHA-1 blocks, so the two streams have to be generated
  // separately and meet only in the XOR.
  Bytes out(80);
  dtls_prf(DtlsPrfKind::Tls10, secret, "test label", a, {}, out);
  // MD5 over bytes 0 to 5, SHA-1 over bytes 5 to 10.
  const Bytes md5 = p_hash(EVP_md5(), std::span(secret).subspan(0, 6), seed, 80);
  const Bytes sha1 = p_hash(EVP_sha1(), std::span(secret).subspan(5, 6), seed, 80);
  Bytes expected(80);
  for (std::size_t i = 0; i < 80; ++i) expected[i] = md5[i] ^ sha1[i];
  EXPECT_EQ(out, expected);
  // An even secret shares nothing: 12 bytes split 0..5 and 6..11.
  const Bytes even = counting_bytes(12, 0xA0);
  // `out` still holds the previous result, so the match below also needs the PRF to overwrite all
  // 80 bytes.
  dtls_prf(DtlsPrfKind::Tls10, even, "test label", a, {}, out);
  const Bytes md5e = p_hash(EVP_md5(), std::span(even).subspan(0, 6), seed, 80);
  const Bytes sha1e = p_hash(EVP_sha1(), std::span(even).subspan(6, 6), seed, 80);
  for (std::size_t i = 0; i < 80; ++i) expected[i] = md5e[i] ^ sha1e[i];
  EXPECT_EQ(out, expected);
}

TEST(DtlsPrf, PskPremasterAndMasterSecret) {
  const Bytes psk = {0xAA, 0xBB, 0xCC};
  const SecretBytes premaster = psk_premaster(psk);
  // Two length-prefixed fields: a 2-byte length of 3 with three zero bytes, then a 2-byte length
  // of 3 with the PSK. The zero field is as long as the PSK, which makes 2 + 3 + 2 + 3 = 10 bytes.
  const Bytes expected = {0, 3, 0, 0, 0, 0, 3, 0xAA, 0xBB, 0xCC};
  EXPECT_EQ(Bytes(premaster.span().begin(), premaster.span().end()), expected);

  Random client{}, server{};
  client.fill(0x11);
  server.fill(0x22);
  // Takes the raw PSK and builds the premaster itself. The expected value below is keyed with the
  // 10-byte premaster, so passing a ready premaster would wrap it twice.
  const SecretBytes master = psk_master_secret(DtlsPrfKind::Sha256, psk, client, server);
  EXPECT_EQ(
      Bytes(master.span().begin(), master.span().end()),
      p_hash(EVP_sha256(), expected,
             label_seed("master secret", Bytes(client.begin(), client.end()), Bytes(server.begin(), server.end())),
             48));
}

TEST(DtlsPrf, FinishedDataAndKeyBlockUseTheirLabelsAndSeedOrder) {
  const Bytes master = counting_bytes(48, 7);
  const Bytes hash = counting_bytes(32, 9);
  for (auto [side, label] :
       {std::pair{FinishedSide::Client, "client finished"}, std::pair{FinishedSide::Server, "server finished"}}) {
    // The transcript hash is the whole seed and the result is 12 bytes. Only the label separates
    // the two sides, so a mixed-up side gives different data.
    const auto data = finished_verify_data(DtlsPrfKind::Sha256, master, side, hash);
    EXPECT_EQ(Bytes(data.begin(), data.end()), p_hash(EVP_sha256(), master, label_seed(label, hash, {}), 12)) << label;
  }
  Random client{}, server{};
  // The two randoms get different fills so that exchanging them changes the expected bytes.
  client.fill(1);
  server.fill(2);
  const auto& suite = suite_with_id(0x00A8);
  const SecretBytes block = derive_key_block(suite, master, client, server);
  // The seed here is the server random followed by the client random, the reverse of the master
  // secret's order. Suite 0x00A8 needs 40 bytes of it.
  EXPECT_EQ(
      Bytes(block.span().begin(), block.span().end()),
      p_hash(EVP_sha256(), master,
             label_seed("key expansion", Bytes(server.begin(), server.end()), Bytes(client.begin(), client.end())),
             40));
}

// The block size is twice the sum of the MAC, key and IV lengths. 0x00A8 gives 2 * (0 + 16 + 4) =
// 40 and 0x002F gives 2 * (20 + 16 + 16) = 104.
TEST(DtlsPrf, KeyBlockSizesAndCutPerSuite) {
  struct Case {
    std::uint16_t id;
    std::size_t size, mac, key, iv;
  };
  for (const Case& c : {Case{0x00A8, 40, 0, 16, 4}, Case{0x00A9, 72, 0, 32, 4}, Case{0x009C, 40, 0, 16, 4},
                        Case{0x009D, 72, 0, 32, 4}, Case{0xC02F, 40, 0, 16, 4}, Case{0xC030, 72, 0, 32, 4},
                        Case{0x002F, 104, 20, 16, 16}, Case{0x0035, 136, 20, 32, 16}}) {
    const auto& suite = suite_with_id(c.id);
    // Stops the test on a wrong size, because the block made next takes its length from the table
    // above and the cut relies on that length.
    ASSERT_EQ(key_block_size(suite), c.size) << c.id;
    // The largest block is 136 bytes, so no value repeats and the first byte of a piece identifies
    // its offset.
    const Bytes block = counting_bytes(c.size);
    const KeyBlockPieces pieces = cut_key_block(suite, block);
    std::size_t at = 0;
    // The array order is the order of the pieces in the block: both MAC keys, both cipher keys,
    // both IVs, the client's before the server's each time.
    for (const SecretBytes* piece : {&pieces.client_mac, &pieces.server_mac, &pieces.client_key, &pieces.server_key,
                                     &pieces.client_iv, &pieces.server_iv}) {
      const std::size_t want = piece == &pieces.client_mac || piece == &pieces.server_mac   ? c.mac
                               : piece == &pieces.client_key || piece == &pieces.server_key ? c.key
                                                                                            : c.iv;
      ASSERT_EQ(piece->size(), want) << c.id;
      // GCM suites have empty MAC pieces, which have no first byte to read.
      if (want > 0) {
        EXPECT_EQ(piece->span()[0], block[at]) << c.id;
      }
      at += want;
    }
    // The pieces must use up the block exactly. For 0x0035 the offset moves through 20, 40, 72,
    // 104, 120 and 136.
    EXPECT_EQ(at, c.size);
  }
}

TEST(DtlsPrf, TranscriptHashOfTheTls10PrfIsMd5ThenSha1) {
  const Bytes first = counting_bytes(50), second = counting_bytes(7, 100);
  TranscriptHash hash(DtlsPrfKind::Tls10);
  hash.update(first);
  // Reading the digest midway must leave the running hash open. The update that follows continues
  // from `first`, and the final digest has to cover both inputs.
  const auto early = hash.digest();
  hash.update(second);
  Bytes all = first;
  all.insert(all.end(), second.begin(), second.end());
  unsigned char md5[16], sha1[20];
  EVP_Digest(all.data(), all.size(), md5, nullptr, EVP_md5(), nullptr);
  EVP_Digest(all.data(), all.size(), sha1, nullptr, EVP_sha1(), nullptr);
  Bytes expected(md5, md5 + 16);
  expected.insert(expected.end(), sha1, sha1 + 20);
  EXPECT_EQ(hash.digest(), expected);
  // 16 bytes of MD5 followed by 20 bytes of SHA-1.
  EXPECT_EQ(early.size(), 36u);
  EXPECT_NE(early, expected);
  EXPECT_EQ(TranscriptHash(DtlsPrfKind::Sha384).digest().size(), 48u);
}

TEST(DtlsPrf, DebugFormsHideSecrets) {
  const SecretBytes secret(Bytes{0xDE, 0xAD, 0xBE, 0xEF});
  std::ostringstream out;
  out << secret;
  // Only the length may reach a stream, so that logging a key object does not print its bytes.
  EXPECT_EQ(out.str(), "<4 secret bytes>");
}

// Two sessions over one key block: the client's and the gateway's view.
struct SessionPair {
  DtlsSession client;
  DtlsSession gateway;
};

// Builds two sessions that can talk to each other from one key block. `client_ciphers` gives the
// client's view, and the gateway gets the same ciphers with read and write exchanged.
SessionPair make_pair_for(std::uint16_t suite_id) {
  const auto& suite = suite_with_id(suite_id);
  const Bytes block = counting_bytes(key_block_size(suite), 0x30);
  const KeyBlockPieces pieces = cut_key_block(suite, block);
  auto client = client_ciphers(suite, pieces);
  // A second set is made because each session takes ownership of its ciphers by move; one set
  // could not fill both.
  auto gateway = client_ciphers(suite, pieces);
  const std::uint16_t version = suite.record_version();
  // Both write sequences start at 0, and the members after `read` keep their defaults: an empty
  // replay window, no stored flight and no last server message.
  return SessionPair{DtlsSession{&suite, version, std::move(client.write), 0, std::move(client.read)},
                     DtlsSession{&suite, version, std::move(gateway.read), 0, std::move(gateway.write)}};
}

TEST(DtlsCipher, GcmRecordLayoutMatchesEvp) {
  Bytes key = counting_bytes(16, 0x10), iv = {0xC0, 0xC1, 0xC2, 0xC3};
  RecordCipher cipher = new_record_cipher(DtlsCipherKind::Aes128Gcm, key, iv, {});
  const Bytes plain = counting_bytes(37, 0x55);
  Bytes out;
  ASSERT_TRUE(seal_record(cipher, 23, 0xFEFD, 0x0000'0102'0304, plain, out).has_value());
  // The record is the 13-byte header, the 8-byte explicit nonce, 37 bytes of ciphertext and the
  // 16-byte tag.
  ASSERT_EQ(out.size(), 13 + 8 + 37 + 16);
  const Bytes header(out.begin(), out.begin() + 13);
  // The last two bytes are the body length on the wire, 8 + 37 + 16 = 61, which is not the
  // plaintext length.
  EXPECT_EQ(header, (Bytes{23, 0xFE, 0xFD, 0, 1, 0, 0, 1, 2, 3, 4, 0, 61}));
  // Explicit nonce: epoch 1 and the sequence.
  const Bytes explicit_nonce(out.begin() + 13, out.begin() + 21);
  EXPECT_EQ(explicit_nonce, (Bytes{0, 1, 0, 0, 1, 2, 3, 4}));

  // The 12-byte GCM nonce is the 4-byte IV from the key block followed by the 8 bytes carried in
  // the record.
  Bytes nonce = iv;
  nonce.insert(nonce.end(), explicit_nonce.begin(), explicit_nonce.end());
  // The authenticated data holds epoch and sequence, type, version and the plaintext length 37.
  // Using the header's 61 here would make the tag check fail.
  const Bytes aad = {0, 1, 0, 0, 1, 2, 3, 4, 23, 0xFE, 0xFD, 0, 37};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  Bytes decrypted(37);
  ASSERT_EQ(EVP_DecryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key.data(), nonce.data()), 1);
  ASSERT_EQ(EVP_DecryptUpdate(ctx, nullptr, &n, aad.data(), 13), 1);
  ASSERT_EQ(EVP_DecryptUpdate(ctx, decrypted.data(), &n, out.data() + 21, 37), 1);
  // The expected tag has to be set before the final call, since that call compares it and returns
  // 1 only on a match.
  ASSERT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, out.data() + 21 + 37), 1);
  EXPECT_EQ(EVP_DecryptFinal_ex(ctx, decrypted.data() + n, &n), 1);
  EVP_CIPHER_CTX_free(ctx);
  EXPECT_EQ(decrypted, plain);

  // 8 bytes of explicit nonce plus 16 of tag.
  EXPECT_EQ(cipher.overhead(), 24u);
  Bytes body(out.begin() + 13, out.end());
  auto opened = cipher.open(RecordAad{23, 0xFEFD, 1, 0x0000'0102'0304}, body);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(Bytes(opened->begin(), opened->end()), plain);
  // One byte less than the overhead, so nonce and tag do not both fit. Opening must refuse it
  // before working out a plaintext length.
  Bytes short_body(23);
  EXPECT_FALSE(cipher.open(RecordAad{23, 0xFEFD, 1, 0}, short_body).has_value());
}

TEST(DtlsCipher, CbcPaddingAndMacMatchEvpAndHmac) {
  const Bytes key = counting_bytes(16, 0x20), mac_key = counting_bytes(20, 0x70);
  RecordCipher cipher = new_record_cipher(DtlsCipherKind::Aes128CbcSha1, key, {}, mac_key);
  // The worst case: a 16-byte IV, a 20-byte MAC and up to 16 bytes of padding, counting the length
  // byte.
  EXPECT_EQ(cipher.overhead(), 52u);
  // Plaintext length: body size (IV included) and padding byte.
  struct Case {
    std::size_t length, body;
    std::uint8_t pad;
  };
  // Plaintext, MAC and at least one padding byte are filled up to a 16-byte multiple. Length 11
  // gives 11 + 20 + 1 = 32 with padding value 0; length 12 gives 33, which grows to 48 with value
  // 15. The IV adds 16 to each body.
  for (const Case& c : {Case{0, 48, 11}, Case{11, 48, 0}, Case{12, 64, 15}, Case{27, 64, 0}, Case{100, 144, 7}}) {
    const Bytes plain = counting_bytes(c.length, 1);
    Bytes out;
    ASSERT_TRUE(seal_record(cipher, 23, 0x0100, 9, plain, out).has_value());
    ASSERT_EQ(out.size(), 13 + c.body) << c.length;
    EXPECT_EQ(out[1], 0x01);
    EXPECT_EQ(out[2], 0x00);
    Bytes inner(c.body - 16);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    ASSERT_EQ(EVP_DecryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.data(), out.data() + 13), 1);
    // TLS padding bytes hold the padding length without the length byte, one less than what EVP
    // expects. With EVP's own padding off, the update returns all blocks and the test checks the
    // padding itself.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    ASSERT_EQ(EVP_DecryptUpdate(ctx, inner.data(), &n, out.data() + 29, static_cast<int>(inner.size())), 1);
    EVP_CIPHER_CTX_free(ctx);
    EXPECT_EQ(Bytes(inner.begin(), inner.begin() + c.length), plain);
    // The MAC covers epoch 1 with sequence 9, type, version and plaintext length, then the
    // plaintext. The IV and the padding are outside it.
    Bytes mac_input = {0, 1, 0, 0, 0, 0, 0, 9, 23, 0x01, 0x00, 0, static_cast<std::uint8_t>(c.length)};
    mac_input.insert(mac_input.end(), plain.begin(), plain.end());
    unsigned char mac[20];
    unsigned int mac_len = 0;
    HMAC(EVP_sha1(), mac_key.data(), 20, mac_input.data(), mac_input.size(), mac, &mac_len);
    EXPECT_TRUE(std::equal(mac, mac + 20, inner.begin() + c.length)) << c.length;
    // The length byte holds the same value as the padding before it. For length 100, bytes 120 to
    // 127 of the 128 are all 7.
    for (std::size_t i = c.length + 20; i < inner.size(); ++i) EXPECT_EQ(inner[i], c.pad) << c.length;

    Bytes body(out.begin() + 13, out.end());
    auto opened = cipher.open(RecordAad{23, 0x0100, 1, 9}, body);
    ASSERT_TRUE(opened.has_value()) << c.length;
    EXPECT_EQ(Bytes(opened->begin(), opened->end()), plain);
  }
}

// A CBC body from raw inner bytes (plaintext, MAC, padding as given).
Bytes cbc_body(const Bytes& key, const Bytes& inner) {
  // The first 16 bytes are the IV, sent in the clear. `resize` keeps them and makes room for the
  // ciphertext behind them.
  Bytes body = counting_bytes(16, 0xE0);
  body.resize(16 + inner.size());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.data(), body.data());
  // No padding is added, so `inner` must be a multiple of 16 bytes; a shorter last block would not
  // be written to the body.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, body.data() + 16, &n, inner.data(), static_cast<int>(inner.size()));
  EVP_CIPHER_CTX_free(ctx);
  return body;
}

TEST(DtlsCipher, KeyPieceLengthsThatCannotComeFromTheTableStop) {
  struct Case {
    DtlsCipherKind kind;
    std::size_t key, iv;
    const char* text;
  };
  // Each case breaks one length: a 12-byte GCM IV, then a 24-byte key for GCM and for CBC. The
  // message is compared so that the intended check is the one that threw.
  for (const Case& c : {Case{DtlsCipherKind::Aes128Gcm, 16, 12, "the key block holds a 4-byte IV"},
                        Case{DtlsCipherKind::Aes256Gcm, 24, 4, "the key block holds an AES key"},
                        Case{DtlsCipherKind::Aes128CbcSha1, 24, 0, "an AES key is 16 or 32 bytes, not 24"}}) {
    try {
      new_record_cipher(c.kind, Bytes(c.key), Bytes(c.iv), Bytes(20));
      // Reached only when nothing was thrown; without it a missing check would pass unnoticed.
      ADD_FAILURE() << c.text;
    } catch (const std::logic_error& error) {
      EXPECT_STREQ(error.what(), c.text);
    }
  }
  try {
    // One byte more than the premaster's 2-byte length fields can express.
    psk_premaster(Bytes(65536));
    ADD_FAILURE() << "a PSK over 65535 bytes";
  } catch (const std::logic_error& error) {
    EXPECT_STREQ(error.what(), "a PSK is at most 65535 bytes");
  }
  // Any MAC key length serves, the empty one too.
  EXPECT_EQ(new_record_cipher(DtlsCipherKind::Aes256CbcSha1, Bytes(32), {}, {}).overhead(), 52u);
}

TEST(DtlsCipher, CbcBadBodiesAreBadRecords) {
  const Bytes key = counting_bytes(16, 0x20), mac_key = counting_bytes(20, 0x70);
  RecordCipher cipher = new_record_cipher(DtlsCipherKind::Aes128CbcSha1, key, {}, mac_key);
  const RecordAad aad{23, 0x0100, 1, 3};
  // An IV and one block leave 16 bytes, too few for a 20-byte MAC and a padding byte. The smallest
  // valid body is 48 bytes.
  Bytes too_short(32);
  EXPECT_FALSE(cipher.open(aad, too_short).has_value());
  // After the IV 33 bytes remain, which is not a whole number of blocks.
  Bytes not_block(49);
  EXPECT_FALSE(cipher.open(aad, not_block).has_value());

  // 48 bytes: 4 plaintext, 20 MAC, 8 bytes claiming padding 7, one wrong.
  const Bytes plain = {1, 2, 3, 4};
  Bytes mac_input = {0, 1, 0, 0, 0, 0, 0, 3, 23, 0x01, 0x00, 0, 4};
  mac_input.insert(mac_input.end(), plain.begin(), plain.end());
  unsigned char mac[20];
  unsigned int mac_len = 0;
  HMAC(EVP_sha1(), mac_key.data(), 20, mac_input.data(), mac_input.size(), mac, &mac_len);
  Bytes good_inner = plain;
  good_inner.insert(good_inner.end(), mac, mac + 20);
  good_inner.insert(good_inner.end(), 8, 7);
  Bytes good = cbc_body(key, good_inner);
  // This body must open first. It shows that the hand-built MAC and padding are right, so each
  // refusal below comes from the one change made there.
  ASSERT_TRUE(cipher.open(aad, good).has_value());

  Bytes bad_padding_inner = good_inner;
  // Padding fills bytes 24 to 31. The last byte still says 7 and the MAC still matches, so only a
  // check of the other padding bytes can refuse this.
  bad_padding_inner[26] = 6;
  Bytes bad_padding = cbc_body(key, bad_padding_inner);
  EXPECT_FALSE(cipher.open(aad, bad_padding).has_value());
  Bytes huge_padding_inner = good_inner;
  // A value of 31 claims 32 bytes with the length byte, which is all of `inner`. Nothing is left
  // for the MAC, so the claim must be bounded before it is used to find the MAC.
  std::fill(huge_padding_inner.end() - 8, huge_padding_inner.end(), 31);  // more than the MAC leaves
  Bytes huge_padding = cbc_body(key, huge_padding_inner);
  EXPECT_FALSE(cipher.open(aad, huge_padding).has_value());
  Bytes bad_mac_inner = good_inner;
  // Byte 4 is the first MAC byte, right after the 4-byte plaintext; the padding stays valid.
  bad_mac_inner[4] ^= 1;
  Bytes bad_mac = cbc_body(key, bad_mac_inner);
  EXPECT_FALSE(cipher.open(aad, bad_mac).has_value());
}

TEST(DtlsReplay, WindowTable) {
  ReplayWindow window;
  EXPECT_TRUE(window.check(5));  // empty accepts
  window.mark(200);
  struct Step {
    std::uint64_t sequence;
    bool accepted;
    bool mark;
  };
  // With 200 as the highest, the window covers 137 to 200: 200 - 137 = 63 is the last bit, and 136
  // is one too old. Checking does not mark, so 150 is refused only after the step that marked it.
  // Sequences above 2^48 - 1 are refused outright.
  for (const Step& s : {Step{70, false, false}, Step{136, false, false}, Step{137, true, false}, Step{150, true, true},
                        Step{150, false, false}, Step{200, false, false}, Step{201, true, true},
                        Step{kMaxSequence, true, false}, Step{kMaxSequence + 1, false, false}}) {
    EXPECT_EQ(window.check(s.sequence), s.accepted) << s.sequence;
    if (s.mark) window.mark(s.sequence);
  }
  EXPECT_EQ(window.highest(), 201u);
  // Bit n stands for the highest minus n. After 201, bit 0 is 201, bit 1 is 200 and bit 51 is 150.
  EXPECT_EQ(window.bitmap(), 0b11u | (std::uint64_t{1} << 51));
  // Shifting a 64-bit value by 64 is undefined in C++, so this jump needs its own case. Afterwards
  // 201 lies 64 behind and is refused as too old.
  window.mark(201 + 64);  // a jump of 64 restarts the bitmap
  EXPECT_EQ(window.bitmap(), 1u);
  EXPECT_FALSE(window.check(201));
}

TEST(DtlsRecord, ParseWalksRecordsAndStopsAtStrayBytes) {
  Bytes datagram = {22, 0xFE, 0xFD, 0, 0, 0, 0, 0, 0, 0, 7, 0, 3, 0xA, 0xB, 0xC};
  const Bytes record = datagram;
  // Five bytes cannot hold a header. They are reported once as a bad record and discarded, so the
  // next call finds the end.
  datagram.insert(datagram.end(), {1, 2, 3, 4, 5});
  DatagramCursor cursor{datagram};
  auto first = parse_record(cursor);
  ASSERT_TRUE(std::holds_alternative<DtlsRecord>(first));
  const auto& r = std::get<DtlsRecord>(first);
  EXPECT_EQ(r.header, (DtlsRecordHeader{22, 0xFEFD, 0, 7, 3}));
  EXPECT_EQ(Bytes(r.body.begin(), r.body.end()), (Bytes{0xA, 0xB, 0xC}));
  EXPECT_TRUE(std::holds_alternative<BadRecord>(parse_record(cursor)));
  EXPECT_TRUE(std::holds_alternative<RecordsEnd>(parse_record(cursor)));

  Bytes past = record;
  // Byte 12 is the low byte of the length, which now claims four body bytes where three remain.
  past[12] = 4;  // body runs past the datagram
  DatagramCursor past_cursor{past};
  EXPECT_TRUE(std::holds_alternative<BadRecord>(parse_record(past_cursor)));
  // Emptying the cursor on a bad record guarantees that a loop reading until the end stops.
  EXPECT_TRUE(past_cursor.rest.empty());

  Bytes written;
  // The header passes length 0, yet the output says 3: the length written comes from the body.
  ASSERT_TRUE(write_record(DtlsRecordHeader{22, 0xFEFD, 0, 7, 0}, Bytes{0xA, 0xB, 0xC}, written).has_value());
  EXPECT_EQ(written, record);
  const auto too_long = write_record(DtlsRecordHeader{23, 0xFEFD, 0, 0, 0}, Bytes(65536), written);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().text, "a record body over 65535 bytes");
}

TEST(DtlsRecord, AppDataSealsToTheLimitAndEndsAtTheLastSequence) {
  // Payload plus overhead may reach 65534: 65510 + 24 for GCM and 65482 + 52 for CBC. The
  // frame-type byte brings the body to 65535, the most its length field can hold.
  for (auto [id, largest] : {std::pair<std::uint16_t, std::size_t>{0x00A8, 65510}, {0x002F, 65482}}) {
    auto pair = make_pair_for(id);
    Bytes out;
    EXPECT_TRUE(seal_app_data(pair.client, 0, Bytes(largest), out).has_value()) << id;
    EXPECT_EQ(seal_app_data(pair.client, 0, Bytes(largest + 1), out).error(), SealRefusal::TooLarge) << id;
  }
  auto pair = make_pair_for(0x00A8);
  pair.client.write_sequence = kMaxSequence;
  Bytes out;
  // The last sequence is still usable. The counter then stands at 2^48, which is what makes the
  // next call refuse.
  ASSERT_TRUE(seal_app_data(pair.client, 0, Bytes{1, 2}, out).has_value());
  EXPECT_EQ(pair.client.write_sequence, kMaxSequence + 1);
  EXPECT_EQ(seal_app_data(pair.client, 0, Bytes{1, 2}, out).error(), SealRefusal::CannotSeal);
  auto opened = open_datagram(pair.gateway, out);
  ASSERT_EQ(opened.frames.size(), 1u);
}

// Seals one application record and advances the sender's write sequence, so successive calls give
// records that do not count as replays.
Bytes app_record(DtlsSession& from, std::uint8_t type, const Bytes& payload) {
  Bytes out;
  EXPECT_TRUE(seal_app_data(from, type, payload, out).has_value());
  return out;
}

// Seals a record of any content type at epoch 1. `seal_record` takes a bare sequence number and
// knows no session, so the counter is advanced here; otherwise the next record would repeat a
// nonce.
Bytes sealed(DtlsSession& from, ContentType type, const Bytes& plain) {
  Bytes out;
  EXPECT_TRUE(
      seal_record(from.write, static_cast<std::uint8_t>(type), from.version, from.write_sequence++, plain, out));
  return out;
}

TEST(DtlsRecord, OpenDatagramFramesReplaysAndTamperedNonces) {
  for (std::uint16_t id : {std::uint16_t{0x00A8}, std::uint16_t{0x0035}}) {
    auto pair = make_pair_for(id);
    Bytes datagram = app_record(pair.gateway, 0x00, Bytes{0x45, 1, 2});
    // An empty payload still seals its frame-type byte, so it arrives as a frame with nothing in
    // it.
    const Bytes second = app_record(pair.gateway, 0x03, Bytes{});
    datagram.insert(datagram.end(), second.begin(), second.end());
    // Opening decrypts in place, so the replay needs a copy taken while the records are still
    // sealed.
    const Bytes copy = datagram;
    auto opened = open_datagram(pair.client, datagram);
    ASSERT_EQ(opened.frames.size(), 2u) << id;
    EXPECT_EQ(opened.frames[0].frame_type, 0x00);
    EXPECT_EQ(Bytes(opened.frames[0].payload.begin(), opened.frames[0].payload.end()), (Bytes{0x45, 1, 2}));
    EXPECT_EQ(opened.frames[1].frame_type, 0x03);
    EXPECT_TRUE(opened.frames[1].payload.empty());
    // The same records again are replays.
    Bytes again = copy;
    opened = open_datagram(pair.client, again);
    EXPECT_TRUE(opened.frames.empty());
    EXPECT_EQ(opened.replayed, 2u);
  }
  // An altered explicit nonce: no frame, the window untouched.
  auto pair = make_pair_for(0x00A9);
  Bytes record = app_record(pair.gateway, 0, Bytes{9});
  Bytes tampered = record;
  // The last byte of the explicit nonce, right behind the 13-byte header. The sequence in the
  // header is unchanged.
  tampered[13 + 7] ^= 1;
  auto opened = open_datagram(pair.client, tampered);
  EXPECT_TRUE(opened.frames.empty());
  EXPECT_EQ(opened.bad_records, 1u);
  // A sequence is marked only after its record opens. If a failed record marked it, the genuine
  // one below would be refused as a replay.
  EXPECT_FALSE(pair.client.replay.highest().has_value());
  opened = open_datagram(pair.client, record);
  EXPECT_EQ(opened.frames.size(), 1u);
}

TEST(DtlsRecord, OpenDatagramAlertsAndRepeatedFlights) {
  struct Case {
    const char* name;
    ContentType type;
    Bytes plain;
    std::optional<std::uint8_t> alert;
    bool repeated;
  };
  // A Finished message: type 20, length 12, message sequence 5, offset 0, fragment length 12, then
  // 12 bytes of data.
  const Bytes finished = {20, 0, 0, 12, 0, 5, 0, 0, 0, 0, 0, 12, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  // An alert counts only when it is exactly two bytes and is either fatal or a close notify. The
  // close notify's description is 0, which the optional keeps apart from no alert.
  for (const Case& c : {Case{"fatal alert", ContentType::Alert, {2, 40}, 40, false},
                        Case{"close notify", ContentType::Alert, {1, 0}, 0, false},
                        Case{"warning alert ignored", ContentType::Alert, {1, 90}, std::nullopt, false},
                        Case{"long alert ignored", ContentType::Alert, {2, 40, 0}, std::nullopt, false},
                        Case{"finished again", ContentType::Handshake, finished, std::nullopt, true},
                        Case{"other handshake ignored",
                             ContentType::Handshake,
                             {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                             std::nullopt,
                             false},
                        Case{"change cipher spec ignored", ContentType::ChangeCipherSpec, {1}, std::nullopt, false}}) {
    auto pair = make_pair_for(0x00A8);
    Bytes datagram = sealed(pair.gateway, c.type, c.plain);
    // A frame behind the tested record shows whether the walk went on or stopped at it.
    const Bytes after = app_record(pair.gateway, 0, Bytes{7});
    datagram.insert(datagram.end(), after.begin(), after.end());
    const auto opened = open_datagram(pair.client, datagram);
    EXPECT_EQ(opened.alert, c.alert) << c.name;
    EXPECT_EQ(opened.flight_repeated, c.repeated) << c.name;
    // An alert that counts ends the datagram.
    EXPECT_EQ(opened.frames.size(), c.alert ? 0u : 1u) << c.name;
  }
}

TEST(DtlsRecord, EpochZeroRepeatOfTheGatewaysLastMessage) {
  auto pair = make_pair_for(0x00A8);
  pair.client.server_last_message = HandshakeMessageCopy{2, 1, 6, {1, 2, 3, 4, 5, 6}};
  // Builds a handshake fragment with its 12-byte header inside an epoch-0 record. `length` is that
  // of the whole message, and the fragment length is written as a single byte, so `bytes` must
  // stay below 256.
  auto fragment = [](std::uint8_t type, std::uint16_t sequence, std::uint32_t length, std::uint32_t offset,
                     const Bytes& bytes) {
    Bytes body = {type,
                  static_cast<std::uint8_t>(length >> 16),
                  static_cast<std::uint8_t>(length >> 8),
                  static_cast<std::uint8_t>(length),
                  static_cast<std::uint8_t>(sequence >> 8),
                  static_cast<std::uint8_t>(sequence),
                  static_cast<std::uint8_t>(offset >> 16),
                  static_cast<std::uint8_t>(offset >> 8),
                  static_cast<std::uint8_t>(offset),
                  0,
                  0,
                  static_cast<std::uint8_t>(bytes.size())};
    body.insert(body.end(), bytes.begin(), bytes.end());
    Bytes out;
    // All fragments share record sequence 4 and go to one session, yet two of them must count as
    // repeats, so epoch-0 records have to bypass the replay window.
    EXPECT_TRUE(write_record(DtlsRecordHeader{22, 0xFEFD, 0, 4, 0}, body, out).has_value());
    return out;
  };
  struct Case {
    const char* name;
    Bytes datagram;
    bool repeated;
  };
  // A fragment matches when type, message sequence and total length agree and its bytes equal the
  // stored body at its offset. Offset 4 with {5, 6} matches; offset 5 with two bytes would end at
  // 7 of 6 and must not be compared.
  for (const Case& c : {Case{"whole message", fragment(2, 1, 6, 0, {1, 2, 3, 4, 5, 6}), true},
                        Case{"a later fragment", fragment(2, 1, 6, 4, {5, 6}), true},
                        Case{"other bytes", fragment(2, 1, 6, 4, {5, 7}), false},
                        Case{"other sequence", fragment(2, 2, 6, 0, {1, 2, 3, 4, 5, 6}), false},
                        Case{"other length", fragment(2, 1, 7, 0, {1, 2, 3, 4, 5, 6}), false},
                        Case{"past the end", fragment(2, 1, 6, 5, {6, 7}), false}}) {
    Bytes datagram = c.datagram;
    EXPECT_EQ(open_datagram(pair.client, datagram).flight_repeated, c.repeated) << c.name;
  }
  // Epoch 2 is ignored.
  Bytes other_epoch = fragment(2, 1, 6, 0, {1, 2, 3, 4, 5, 6});
  // The epoch sits in bytes 3 and 4 of the header; this sets its low byte.
  other_epoch[4] = 2;
  EXPECT_FALSE(open_datagram(pair.client, other_epoch).flight_repeated);
}

TEST(DtlsRecord, ResentFlightsTakeFreshSequencesAndAppDataContinues) {
  auto pair = make_pair_for(0x00A8);
  // Starting the two epochs at different numbers shows that each has its own counter.
  pair.client.epoch0_sequence = 3;
  // The flight mixes epochs: the ChangeCipherSpec goes out in the clear at epoch 0 and the
  // Finished is sealed at epoch 1.
  pair.client.last_flight = {FlightRecord{20, 0, {1}}, FlightRecord{22, 1, {20, 0, 0, 12, 0, 2, 0, 0, 0, 0,  0,  12,
                                                                            1,  2, 3, 4,  5, 6, 7, 8, 9, 10, 11, 12}}};
  std::vector<Bytes> nonces;
  for (int round = 0; round < 3; ++round) {
    auto datagram = round == 0 ? seal_flight(pair.client, pair.client.last_flight) : resend_last_flight(pair.client);
    ASSERT_TRUE(datagram.has_value());
    DatagramCursor cursor{*datagram};
    auto ccs = std::get<DtlsRecord>(parse_record(cursor));
    EXPECT_EQ(ccs.header.epoch, 0);
    EXPECT_EQ(ccs.header.sequence, 3u + round);
    auto fin = std::get<DtlsRecord>(parse_record(cursor));
    EXPECT_EQ(fin.header.epoch, 1);
    EXPECT_EQ(fin.header.sequence, static_cast<std::uint64_t>(round));
    // For this GCM suite the body starts with the 8-byte explicit nonce. It is copied before the
    // datagram is opened in place below.
    nonces.emplace_back(fin.body.begin(), fin.body.begin() + 8);
    // The gateway sees its Finished arrive each time.
    auto gateway_view = open_datagram(pair.gateway, *datagram);
    EXPECT_TRUE(gateway_view.flight_repeated);
  }
  EXPECT_NE(nonces[0], nonces[1]);
  EXPECT_NE(nonces[1], nonces[2]);
  Bytes app = app_record(pair.client, 0, Bytes{1});
  DatagramCursor cursor{app};
  // The three Finished records took write sequences 0 to 2. Application data draws on the same
  // counter, so it continues at 3.
  EXPECT_EQ(std::get<DtlsRecord>(parse_record(cursor)).header.sequence, 3u);
}

// The session derives its keys itself, while the gateway's cipher is cut by hand from the server
// pieces. Swapped client and server pieces would make the record fail to open.
TEST(DtlsRecord, NewSessionReadsWhatTheGatewaysPiecesSeal) {
  const Bytes master = counting_bytes(48, 0x61);
  Random client{}, server{};
  client.fill(0x0C);
  server.fill(0x05);
  for (std::uint16_t id : {std::uint16_t{0x00A9}, std::uint16_t{0x002F}}) {
    const auto& suite = suite_with_id(id);
    DtlsSession session = new_dtls_session(suite, master, client, server);
    EXPECT_EQ(session.version, suite.record_version());
    // The gateway writes with the server pieces of the same key block.
    const SecretBytes block = derive_key_block(suite, master, client, server);
    const KeyBlockPieces pieces = cut_key_block(suite, block.span());
    RecordCipher gateway_write = new_record_cipher(suite.cipher, pieces.server_key.span(), pieces.server_iv.span(),
                                                   pieces.server_mac.span());
    Bytes datagram;
    // The plaintext is a frame-type byte 0 and one payload byte, so the opened payload has size 1.
    ASSERT_TRUE(seal_record(gateway_write, 23, suite.record_version(), 0, Bytes{0, 0x45}, datagram).has_value());
    const auto opened = open_datagram(session, datagram);
    ASSERT_EQ(opened.frames.size(), 1u) << id;
    EXPECT_EQ(opened.frames[0].payload.size(), 1u);
  }
}

TEST(DtlsRecord, SessionDebugFormHidesKeys) {
  auto pair = make_pair_for(0x00A8);
  std::ostringstream out;
  out << pair.client << " " << pair.client.write;
  EXPECT_EQ(out.str(),
            "DtlsSession{DTLS 1.2, suite 0xa8, write sequence 0, epoch-0 sequence 0, keys hidden} "
            "RecordCipher{AES-128-GCM, keys hidden}");
}

}  // namespace record_test_detail
}  // namespace vexo::engine::proxy::openconnect::dtls
