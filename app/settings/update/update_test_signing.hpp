#pragma once
// For tests: an Ed25519 key pair of the test's own that signs build records
// as the publisher's tool does, and a manifest document around one build.
//
//   const auto key = TestSigningKey::make();
//   build.signature = key.signBuild(UpdatePlatform::windowsX64, build);
//   verifyBuildSignature(UpdatePlatform::windowsX64, build, {{key.publicKey()}});
//
// Header-only over OpenSSL: a test target links OpenSSL::Crypto.

#include <openssl/evp.h>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "app/settings/update/update_manifest.hpp"

namespace vexo::app::settings::test_signing {

class TestSigningKey {
 public:
  static TestSigningKey make() {
    EVP_PKEY* made = nullptr;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    const bool ok = ctx != nullptr && EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_keygen(ctx, &made) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) throw std::runtime_error("no Ed25519 key");
    return TestSigningKey(std::shared_ptr<EVP_PKEY>(made, EVP_PKEY_free));
  }

  // Standard base64 of the 32 raw bytes.
  std::string publicKey() const {
    unsigned char raw[32];
    std::size_t size = sizeof raw;
    if (EVP_PKEY_get_raw_public_key(key_.get(), raw, &size) != 1 || size != sizeof raw)
      throw std::runtime_error("no raw public key");
    return QByteArray(reinterpret_cast<const char*>(raw), 32).toBase64().toStdString();
  }

  // Standard base64 of the 64-byte signature of `message`.
  std::string sign(const std::string& message) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char signature[64];
    std::size_t size = sizeof signature;
    const bool ok = ctx != nullptr && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_.get()) == 1 &&
                    EVP_DigestSign(ctx, signature, &size, reinterpret_cast<const unsigned char*>(message.data()),
                                   message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok || size != sizeof signature) throw std::runtime_error("Ed25519 signing failed");
    return QByteArray(reinterpret_cast<const char*>(signature), 64).toBase64().toStdString();
  }

  // The signature of the build's signed text; throws when it has none.
  std::string signBuild(UpdatePlatform platform, const UpdateBuild& build) const {
    const auto text = buildSigningText(platform, build);
    if (!text) throw std::runtime_error("the build has no signed text");
    return sign(*text);
  }

 private:
  explicit TestSigningKey(std::shared_ptr<EVP_PKEY> key) : key_(std::move(key)) {}
  std::shared_ptr<EVP_PKEY> key_;
};

// A build record as the document holds it (times as their texts, a missing
// signature left out, a null expiry written as null).
inline QJsonObject buildObject(const UpdateBuild& build) {
  QJsonObject o{{"version", build.version},
                {"build", build.build},
                {"url", build.url.toString()},
                {"size_bytes", static_cast<qint64>(build.sizeBytes)},
                {"sha256", build.sha256},
                {"built_at", build.builtAtText},
                {"expires_at", build.expiresAtText ? QJsonValue(*build.expiresAtText) : QJsonValue()}};
  if (build.signature) o.insert("signature", *build.signature);
  return o;
}

// A schema 1 manifest whose "windows-x64" entry is `build`, with the given
// releases (objects as the document holds them).
inline std::string manifestDocument(const UpdateBuild& build, const QJsonArray& releases = {},
                                    const QString& howToUpdate = QStringLiteral("https://vexo.example/#update")) {
  const QJsonObject manifest{{"schema", 1},
                             {"generated_at", build.builtAtText},
                             {"how_to_update", QJsonObject{{"en", howToUpdate}, {"ru", howToUpdate}}},
                             {"builds", QJsonObject{{"windows-x64", buildObject(build)}}},
                             {"releases", releases}};
  return QJsonDocument(manifest).toJson(QJsonDocument::Compact).toStdString();
}

// A release object with English notes.
inline QJsonObject releaseObject(const QString& version, const QString& date, bool critical = false,
                                 const QStringList& added = {}) {
  const QJsonObject en{{"critical", QJsonArray()}, {"new", QJsonArray::fromStringList(added)}, {"fixed", QJsonArray()}};
  return QJsonObject{{"version", version}, {"date", date}, {"critical", critical}, {"notes", QJsonObject{{"en", en}}}};
}

// A build that reads and signs: version 1.2.3, built 2026-12-01.
inline UpdateBuild sampleBuild(const QString& version = QStringLiteral("1.2.3"),
                               const QUrl& url = QUrl(QStringLiteral("https://vexo.example/files/setup-1.2.3.exe"))) {
  UpdateBuild b;
  b.version = version;
  b.build = QStringLiteral("b-") + version;
  b.url = url;
  b.sizeBytes = 1024;
  b.sha256 = QString(64, QLatin1Char('a'));
  b.builtAtText = QStringLiteral("2026-12-01T10:00:00Z");
  b.builtAt = QDateTime::fromString(b.builtAtText, Qt::ISODate).toUTC();
  return b;
}

}  // namespace vexo::app::settings::test_signing
