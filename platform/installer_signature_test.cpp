// The installer's signer: the PE file's own signature, decoded and checked,
// must name the same certificate as the system's Authenticode answer.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "platform/fake/fake_authenticode.hpp"
#include "platform/installer_signature.hpp"
#include "platform/testing/signed_pe.hpp"
#include "platform/testing/test_files.hpp"

namespace vexo::platform {
namespace {

using testing::PeShape;
using testing::TestSigner;

// GoogleTest builds a new fixture for each test, so the two signers and their certificates are not
// carried over from one test to the next.
class InstallerSignature : public ::testing::Test {
 protected:
  // Puts the platform's own service back, so that a fake set by one test does not answer in the
  // next.
  void TearDown() override { set_authenticode(nullptr); }

  std::filesystem::path write(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    const auto path = dir_ / name;
    testing::write_bytes(path, bytes);
    return path;
  }

  std::filesystem::path dir_ = testing::fresh_test_dir("installer_signature", "files");
  TestSigner publisher_{"Vexo Test Publisher"};
  TestSigner stranger_{"Someone Else"};
};

// No fake is set here, so the platform's service gives the system half. Both header layouts are
// tried because the security directory lies at a different offset in each.
TEST_F(InstallerSignature, TheSignerOfAWellFormedFileIsBothAnswers) {
  const std::string expected = certificate_thumbprint(publisher_.certificate_der());
  ASSERT_EQ(expected.size(), 64u);
  for (const bool plus : {true, false}) {
    PeShape shape;
    shape.pe32_plus = plus;
    const auto file = write(plus ? "pe32plus.exe" : "pe32.exe", testing::signed_pe_file(publisher_, shape));
    EXPECT_EQ(installer_signer_thumbprint(file), expected) << plus;
  }
}

TEST_F(InstallerSignature, DamagedUnsignedOrOutsizedFilesHaveNoSigner) {
  const auto good = testing::signed_pe_file(publisher_);
  const auto unsigned_file = testing::pe_file(std::nullopt);
  // The undamaged file gives the table's position, which the cases below use to aim their changes.
  const auto table = security_directory(MemoryBytes(good));
  ASSERT_TRUE(table);
  // The signature value ends the DER (no unsigned attributes); the signed
  // content (the image bytes) lies inside it.
  const auto image = testing::pe_file(std::nullopt);
  const auto signature = publisher_.sign(image);
  auto bad_signature = testing::pe_file(signature);
  // Skips the 8-byte certificate header and goes to the last byte of the DER, so only the
  // signature value changes and the structure still decodes.
  bad_signature[table->offset + 8 + signature.size() - 1] ^= 0x01;
  auto bad_content = testing::pe_file(signature);
  // The search for the image's last 16 bytes starts at the table, so it finds the copy inside the
  // signed data and not the image at the front of the file.
  const auto tail = std::search(bad_content.begin() + table->offset, bad_content.end(), image.end() - 16, image.end());
  ASSERT_NE(tail, bad_content.end());
  *tail ^= 0x01;
  PeShape other_type;
  other_type.certificate_type = 1;
  PeShape too_big;
  // Just 8 bytes over the limit, to reach the size check.
  too_big.directory_size = kMaxCertificateTable + 8;
  PeShape past_end;
  // Each file is signed anew and an ECDSA signature's length varies by a few
  // bytes, so the margin past the end must be larger than that.
  past_end.directory_size = table->size + 64;
  PeShape at_zero;
  at_zero.directory_offset = 0;
  PeShape tiny;
  // 8 bytes would hold the certificate header alone; the reader wants more than that.
  tiny.directory_size = 8;
  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {"unsigned", unsigned_file},
      {"signature changed", bad_signature},
      {"content changed", bad_content},
      {"type 1", testing::signed_pe_file(publisher_, other_type)},
      {"over 1 MB", testing::signed_pe_file(publisher_, too_big)},
      {"past the end", testing::signed_pe_file(publisher_, past_end)},
      {"offset 0", testing::signed_pe_file(publisher_, at_zero)},
      {"8 bytes", testing::signed_pe_file(publisher_, tiny)},
      {"cut short", std::vector<std::uint8_t>(good.begin(), good.begin() + 100)},
      {"empty", {}},
  };
  // In the "cut short" case 100 bytes can never do: the optional header read ends at least 24 +
  // 160 = 184 bytes into the file, wherever the header pointer leads.
  for (const auto& c : cases)
    EXPECT_EQ(installer_signer_thumbprint(write("case.exe", c.bytes)), std::nullopt) << c.name;
  EXPECT_EQ(installer_signer_thumbprint(dir_ / "missing.exe"), std::nullopt);
}

// The file stays the same and only the system's answer varies, so each result comes from the
// status and certificate in its row.
TEST_F(InstallerSignature, TheSystemAnswerMustNameTheSameSigner) {
  const auto file = write("signed.exe", testing::signed_pe_file(publisher_));
  auto system = std::make_shared<FakeAuthenticode>();
  set_authenticode(system);
  const std::string expected = certificate_thumbprint(publisher_.certificate_der());
  const struct {
    const char* status;
    std::vector<std::uint8_t> certificate;
    std::optional<std::string> answer;
  } cases[] = {
      {"Valid", publisher_.certificate_der(), expected},
      {"UnknownError", publisher_.certificate_der(), expected},
      {"Valid", stranger_.certificate_der(), std::nullopt},
      {"HashMismatch", publisher_.certificate_der(), std::nullopt},
      {"NotSigned", {}, std::nullopt},
      {"Valid", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Rows pair an accepted status with a wrong or absent certificate, and a refused status with
    // the right one, so neither condition can stand in for the other.
    system->set_answer({c.status, c.certificate});
    EXPECT_EQ(installer_signer_thumbprint(file), c.answer) << c.status;
  }
}

// The function reports who signed and does not judge whether that is the expected publisher;
// comparing the thumbprint is left to the caller.
TEST_F(InstallerSignature, AnotherCertificatesSignatureNamesThatCertificate) {
  const auto file = write("stranger.exe", testing::signed_pe_file(stranger_));
  EXPECT_EQ(installer_signer_thumbprint(file), certificate_thumbprint(stranger_.certificate_der()));
  EXPECT_NE(installer_signer_thumbprint(file), certificate_thumbprint(publisher_.certificate_der()));
}

TEST(DerElementEnd, ShortAndLongLengths) {
  // The end counts the header too: 30 03 gives 2 + 3 = 5, with trailing bytes ignored, and 30 81
  // 02 gives 2 + 1 + 2 = 5. The row with 0x84 announces four length bytes but holds three, so it
  // fails before any length is computed.
  const struct {
    std::vector<std::uint8_t> data;
    std::optional<std::size_t> end;
  } cases[] = {
      {{0x30, 0x03, 1, 2, 3}, 5},
      {{0x30, 0x03, 1, 2, 3, 9, 9}, 5},
      {{0x30, 0x04, 1, 2, 3}, std::nullopt},
      {{0x30, 0x81, 0x02, 1, 2}, 5},
      {{0x30, 0x82, 0x00, 0x01, 7}, 5},
      {{0x30, 0x82, 0x01, 0x00, 7}, std::nullopt},
      {{0x30, 0x80, 0, 0}, std::nullopt},
      {{0x30, 0x85, 0, 0, 0, 0, 1}, std::nullopt},
      {{0x30, 0x84, 0xFF, 0xFF, 0xFF}, std::nullopt},
      {{0x30}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(der_element_end(c.data), c.end) << c.data.size();
}

}  // namespace
}  // namespace vexo::platform
