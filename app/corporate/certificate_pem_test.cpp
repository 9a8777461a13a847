// Certificate texts from files: the PEM blocks kept, what is refused, the
// DER reader's errors and the subject's display name.

#include "app/corporate/certificate_pem.hpp"

#include <gtest/gtest.h>

#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <fstream>
#include <string>

namespace vexo::app::corporate {
namespace {

// A DER element from its tag and content (short or long length form).
QByteArray der(std::uint8_t tag, const QByteArray& content) {
  // Tag first, then the length in the shortest form that fits: content of 5 bytes gets 05, 200
  // bytes get 81 c8, 300 bytes get 82 01 2c. Two length bytes end at 65535, so content passed here
  // has to stay below 65536 bytes.
  QByteArray out(1, static_cast<char>(tag));
  const auto n = content.size();
  if (n < 0x80) {
    out.append(static_cast<char>(n));
  } else if (n < 0x100) {
    out.append(static_cast<char>(0x81)).append(static_cast<char>(n));
  } else {
    out.append(static_cast<char>(0x82)).append(static_cast<char>(n >> 8)).append(static_cast<char>(n & 0xFF));
  }
  return out + content;
}
QByteArray seq(const QByteArray& c) { return der(0x30, c); }

QByteArray attribute(const char* oidHex, std::uint8_t stringTag, const QByteArray& value) {
  return der(0x31, seq(der(0x06, QByteArray::fromHex(oidHex)) + der(stringTag, value)));
}

// A certificate as deep as the name reader goes: version, serial,
// algorithm, issuer, validity, subject, key; then the signature parts.
QByteArray certificate(const QByteArray& subjectAttributes, bool versioned = true) {
  QByteArray tbs;
  // The version is optional in X.509 and sits in a [0] wrapper, here a0 03 02 01 02. Leaving it
  // out moves each later field one place forward, which the name reader has to allow for when it
  // counts to the subject.
  if (versioned) tbs += der(0xA0, der(0x02, QByteArray(1, 2)));
  // The issuer carries a common name of its own, so a reader that stops one name too early would
  // show "Issuer CA" and fail the name tests.
  tbs += der(0x02, QByteArray(1, 7)) + seq(der(0x06, QByteArray::fromHex("2a864886f70d01010b"))) +
         seq(attribute("550403", 12, "Issuer CA")) + seq(QByteArray()) + seq(subjectAttributes) +
         seq(QByteArray(3, 'k'));
  // The signature parts are placeholders: an empty algorithm and a BIT STRING of two zero bytes.
  // That is enough because nothing here verifies a signature.
  return seq(seq(tbs) + seq(QByteArray()) + der(0x03, QByteArray(2, 0)));
}

// The parameter `der` hides the helper function of that name inside this body. The block ends
// without a line feed, so callers add the one they expect in the result.
QString pemBlock(const QByteArray& der, int lineWidth = 64) {
  const QString b64 = QString::fromLatin1(der.toBase64());
  QString body;
  // The last slice may be shorter than lineWidth but still gets its line feed, which puts the END
  // marker at the start of a line.
  for (qsizetype i = 0; i < b64.size(); i += lineWidth) body += b64.mid(i, lineWidth) + QLatin1Char('\n');
  return QStringLiteral("-----BEGIN CERTIFICATE-----\n") + body + QStringLiteral("-----END CERTIFICATE-----");
}

// The organization comes before the common name, so showing "vpn.example.test" proves that the
// kind of attribute decides and not the position.
const QByteArray kFirst = certificate(attribute("55040a", 19, "Example Org") +
                                      attribute("550403", 12, "vpn.example.test"));
const QByteArray kSecond = certificate(attribute("550403", 12, "Root"));

TEST(PemChainTest, TwoBlocksAreKeptEachEndingInALineFeedWithTheNameOfTheFirst) {
  // Words before, between and after the blocks must all vanish. The second block is wrapped at 76
  // characters to show that a body keeps its own line breaks and is not wrapped anew.
  const QString text = QStringLiteral("Bag Attributes: friendly\n") + pemBlock(kFirst) +
                       QStringLiteral("\n# between\n") + pemBlock(kSecond, 76) + QStringLiteral("\ntrailing words");
  const auto chain = parsePemChain(text);
  ASSERT_TRUE(chain);
  EXPECT_EQ(chain->pem, pemBlock(kFirst) + QLatin1Char('\n') + pemBlock(kSecond, 76) + QLatin1Char('\n'));
  EXPECT_EQ(chain->subjectName, QStringLiteral("vpn.example.test"));
  EXPECT_EQ(readCertificatePem(text), chain);
}

TEST(PemChainTest, RefusedTexts) {
  const QString good = pemBlock(kFirst);
  // Each line break becomes space, CR, LF, tab, including the ones next to the markers. BEGIN is
  // then followed by a space and END preceded by a tab, and the text must still be accepted.
  QString spaced = good;
  spaced.replace(QStringLiteral("\n"), QStringLiteral(" \r\n\t"));
  // The rows with a bad body differ from a valid block in one point each, so a failure names the
  // broken check. A later incomplete block refuses the whole text, even though a complete one came
  // before it.
  struct Case {
    const char* what;
    QString text;
    bool accepted;
  } cases[] = {
      {"empty", QString(), false},
      {"no block", QStringLiteral("hello"), false},
      {"spaces and line breaks inside a body", spaced, true},
      {"BEGIN without END after a complete block", good + QStringLiteral("\n-----BEGIN CERTIFICATE-----\nMIIB\n"),
       false},
      {"a hyphen inside the body", QStringLiteral("-----BEGIN CERTIFICATE-----\nMA-A=\n-----END CERTIFICATE-----"),
       false},
      {"a character outside the Base64 alphabet",
       QStringLiteral("-----BEGIN CERTIFICATE-----\nMAA*\n-----END CERTIFICATE-----"), false},
      {"a non-ASCII letter in the body",
       QStringLiteral("-----BEGIN CERTIFICATE-----\nMAA\u00e9\n-----END CERTIFICATE-----"), false},
      {"decodes to nothing", QStringLiteral("-----BEGIN CERTIFICATE-----\n\n-----END CERTIFICATE-----"), false},
      {"not a DER sequence (0x31)", pemBlock(der(0x31, QByteArray(2, 0))), false},
      {"a bare sequence is a block; it just has no name", pemBlock(seq(QByteArray(2, 0))), true},
  };
  for (const auto& c : cases) EXPECT_EQ(parsePemChain(c.text).has_value(), c.accepted) << c.what;
  // The content 00 00 reads as one empty element with tag 0, which has none of the fields that
  // lead to a subject. A missing name is thus a separate outcome from a refused chain.
  EXPECT_FALSE(parsePemChain(pemBlock(seq(QByteArray(2, 0))))->subjectName);
}

TEST(PemChainTest, DerElementErrors) {
  struct Case {
    const char* what;
    QByteArray bytes;
    // How far the reader may look, which can be less than the size of `bytes`: 30 02 00 00 is
    // whole at bound 4, but at bound 3 its content would end one byte too late.
    std::size_t bound;
    const char* error;  // nullptr: reads
    // Compared in rows without an error; the failing rows leave it at its defaults. For 30 81 02
    // 00 00 the header takes three bytes, so the content runs from 3 to 5.
    DerElement element;
  } cases[] = {
      {"short form", QByteArray::fromHex("300200ff"), 4, nullptr, {0x30, 2, 4}},
      {"one length byte", QByteArray::fromHex("3081020000"), 5, nullptr, {0x30, 3, 5}},
      {"three length bytes", QByteArray::fromHex("3083000001") + QByteArray(1, 0), 6, nullptr, {0x30, 5, 6}},
      {"one byte", QByteArray::fromHex("30"), 1, "short", {}},
      {"bound before the second byte", QByteArray::fromHex("3000"), 1, "short", {}},
      {"high tag number", QByteArray::fromHex("1f0100"), 3, "long tag", {}},
      {"indefinite length", QByteArray::fromHex("3080"), 2, "length", {}},
      {"four length bytes", QByteArray::fromHex("308400000001ff"), 7, "length", {}},
      {"length bytes past the bound", QByteArray::fromHex("3082"), 2, "length", {}},
      {"content past the end", QByteArray::fromHex("300500"), 3, "past the end", {}},
      {"content past a tighter bound", QByteArray::fromHex("30020000"), 3, "past the end", {}},
  };
  for (const auto& c : cases) {
    if (c.error == nullptr) {
      EXPECT_EQ(readDerElement(c.bytes, 0, c.bound), c.element) << c.what;
      continue;
    }
    try {
      // The result is dropped on purpose, since reaching the next line already means that the
      // expected error was not thrown.
      readDerElement(c.bytes, 0, c.bound);
      ADD_FAILURE() << c.what << ": read";
    } catch (const DerFormatError& e) {
      // The exact text matters because it tells which check fired. Four length bytes must give
      // "length" even though the encoded length, 1, would fit the bytes that follow.
      EXPECT_STREQ(e.what(), c.error) << c.what;
    }
  }
}

TEST(PemChainTest, DisplayNames) {
  // BMPString holds two bytes per character, high byte first, so the two letters become 00 5a 04
  // 30.
  QByteArray bmp;
  for (char16_t u : std::u16string(u"Z\u0430"))
    bmp.append(static_cast<char>(u >> 8)).append(static_cast<char>(u & 0xFF));
  // The rows cover preference (common name over organization), fallback when the common name is a
  // BMPString of odd length, and clean-up. A country alone gives no name, nor does an OCTET
  // STRING. With its direction mark kept, the "evil" row would be drawn as "evilbank.org".
  const std::pair<QByteArray, std::optional<QString>> table[] = {
      {certificate(attribute("55040a", 19, "Org") + attribute("550403", 12, "CN")), QStringLiteral("CN")},
      {certificate(attribute("55040a", 22, "Org only")), QStringLiteral("Org only")},
      {certificate(attribute("550403", 12, "No version"), false), QStringLiteral("No version")},
      {certificate(attribute("550403", 30, bmp)), QStringLiteral("Z\u0430")},
      {certificate(attribute("550403", 30, QByteArray(3, 'a')) + attribute("55040a", 20, "Fallback")),
       QStringLiteral("Fallback")},
      {certificate(attribute("550403", 12, "  \x01spaced\t ")), QStringLiteral("spaced")},
      // Direction marks could turn a name around on screen: dropped.
      {certificate(attribute("550403", 12, QStringLiteral("evil\u202Egro.knab").toUtf8())),
       QStringLiteral("evilgro.knab")},
      {certificate(attribute("550403", 12, QStringLiteral("\u200F").toUtf8())), std::nullopt},
      {certificate(attribute("550406", 19, "US")), std::nullopt},
      {certificate(attribute("550403", 4, "octets")), std::nullopt},
      {seq(seq(der(0x02, QByteArray(1, 1)))), std::nullopt},
      {QByteArray::fromHex("30"), std::nullopt},
      {QByteArray::fromHex("3005300300"), std::nullopt},
  };
  for (const auto& [bytes, name] : table) EXPECT_EQ(certificateDisplayName(bytes), name) << bytes.toHex().toStdString();
}

TEST(PemChainTest, ACertificateWhoseNameCannotBeReadIsStillAccepted) {
  // In the first row the outer sequence itself uses four length bytes, a form readDerElement
  // refuses. Accepting a block must therefore not depend on that reader succeeding, and its errors
  // must end as a missing name.
  const std::pair<const char*, QByteArray> unreadable[] = {
      {"four length bytes", QByteArray::fromHex("308400000003020101")},
      {"a length past its parent", seq(der(0x30, QByteArray::fromHex("3009020101")))},
      {"a multi-byte tag", seq(QByteArray::fromHex("1f810100"))},
  };
  for (const auto& [what, bytes] : unreadable) {
    const auto chain = readCertificatePem(pemBlock(bytes));
    // Stops the test here on a refused chain, because the next line dereferences it.
    ASSERT_TRUE(chain) << what;
    EXPECT_EQ(chain->subjectName, std::nullopt) << what;
  }
}

TEST(PemChainTest, CertificateFilesAboveOneMebibyteAreRefused) {
  QTemporaryDir dir;
  const std::filesystem::path folder = dir.path().toStdString();
  const auto write = [&](const char* name, std::size_t size) {
    // The stream is a temporary that closes at the end of this statement, so the bytes are on file
    // before the path is returned and read.
    std::ofstream(folder / name, std::ios::binary) << std::string(size, 'a');
    return folder / name;
  };
  // The limit itself is still allowed: 1048576 bytes pass and 1048577 do not. Each 'a' is one byte
  // and one QChar, so the text's size can be compared with the file's.
  EXPECT_EQ(readCertificateFile(write("exact.pem", kCertificateFileMaxBytes)).size(),
            static_cast<qsizetype>(kCertificateFileMaxBytes));
  try {
    readCertificateFile(write("big.pem", kCertificateFileMaxBytes + 1));
    ADD_FAILURE() << "read";
  } catch (const CertificateFileError& e) {
    EXPECT_STREQ(e.what(), "the file is too big to be a certificate");
  }
  EXPECT_THROW(readCertificateFile(folder / "missing.pem"), CertificateFileError);
  // The byte ff can't occur in UTF-8. It must come back as one replacement character, not as an
  // error or a shortened text.
  std::ofstream(folder / "bad.pem", std::ios::binary) << "ab\xff";
  EXPECT_EQ(readCertificateFile(folder / "bad.pem"), QStringLiteral("ab\uFFFD"));
}

// Certificates as OpenSSL writes them: the name reader finds the subject
// behind the version, serial, algorithm, issuer and validity.
TEST(PemChainTest, CertificatesMadeByOpenSsl) {
  const QString openssl = QStandardPaths::findExecutable(QStringLiteral("openssl"));
  // The test needs the command line tool and is skipped, not failed, on machines without it.
  if (openssl.isEmpty()) GTEST_SKIP() << "openssl is not installed";
  QTemporaryDir dir;
  struct Case {
    const char* subject;
    const char* name;
  } cases[] = {
      {"/O=Example Org/CN=vpn.example.test", "vpn.example.test"},
      {"/C=DE/O=Only Org", "Only Org"},
      {"/CN=B\xC3\xBCro Gateway", "B\u00fcro Gateway"},
  };
  for (const auto& c : cases) {
    const QString out = dir.filePath(QStringLiteral("cert.pem"));
    QProcess make;
    // The subject is passed as UTF-8 together with -utf8, which the third case needs for its
    // umlaut. Each case writes over the same two files in the temporary folder.
    make.start(openssl,
               {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                dir.filePath("key.pem"), "-out", out, "-days", "1", "-utf8", "-subj", QString::fromUtf8(c.subject)});
    // False when the tool did not start or took over 30 seconds; the exit code means something
    // only after this has passed.
    ASSERT_TRUE(make.waitForFinished(30000));
    ASSERT_EQ(make.exitCode(), 0) << make.readAllStandardError().toStdString();
    const QString text = readCertificateFile(out.toStdString());
    const auto chain = parsePemChain(QStringLiteral("friendly words\n") + text);
    ASSERT_TRUE(chain) << c.subject;
    // The file holds a single block, so apart from the friendly words put in front, the chain must
    // equal the file's text with exactly one line feed at its end.
    EXPECT_EQ(chain->pem, text.trimmed() + QLatin1Char('\n')) << c.subject;
    EXPECT_EQ(chain->subjectName, QString::fromUtf8(c.name)) << c.subject;
  }
}

}  // namespace
}  // namespace vexo::app::corporate
