#pragma once
// The update manifest: the strict reader of the publisher's JSON document,
// the choice of the build to offer this installation, version texts, and
// the Ed25519 signature each build record carries.
//
//   const UpdateManifest m = UpdateManifest::parse(text);   // throws UpdateFormatError
//   if (auto offer = chooseOffer(installed, m, now, UpdatePlatform::windowsX64)) ...

#include <QByteArray>
#include <QDate>
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/bridge/future.hpp"
#include "app/common/enums.hpp"

namespace vexo::app::settings {

// A refused manifest or version text; what() is the message the log shows.
class UpdateFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using common::UpdatePlatform;
// "windows-x64".
std::string platformKey(UpdatePlatform platform);

struct ReleaseNotes {
  QStringList critical;
  QStringList added;  // the document's "new"
  QStringList fixed;
  bool operator==(const ReleaseNotes&) const = default;
};

struct UpdateRelease {
  QString version;
  QDate date;
  bool critical = false;
  std::map<QString, ReleaseNotes> notes;  // "en", "ru": only those present
  bool operator==(const UpdateRelease&) const = default;
};

struct UpdateBuild {
  QString version;
  QString build;
  QUrl url;
  std::int64_t sizeBytes = 0;
  QString sha256;                      // lower case
  QDateTime builtAt;                   // UTC
  std::optional<QDateTime> expiresAt;  // UTC; none: never expires
  QString builtAtText;                 // as written in the document
  std::optional<QString> expiresAtText;
  std::optional<QString> signature;  // present but no text: empty
  bool operator==(const UpdateBuild&) const = default;
};

struct UpdateManifest {
  std::map<QString, QUrl> howToUpdate;        // exactly "en" and "ru"
  std::map<std::string, UpdateBuild> builds;  // platform key → build
  std::vector<UpdateRelease> releases;        // document order

  // Throws UpdateFormatError ("Update manifest: <path> <problem>", or the
  // JSON reader's own message for a text that is no JSON).
  static UpdateManifest parse(const std::string& text);
};

struct UpdateOffer {
  UpdateBuild build;
  std::vector<UpdateRelease> releases;  // newest first
  bool critical = false;
  bool sameVersionRebuild = false;
  bool notesIncomplete = false;
};

// The running build as its version record gives it.
struct InstalledBuild {
  QString version;
  std::optional<QString> build;
  std::optional<QDateTime> builtAt;
};

enum class BuildSignature { valid, missing, bad };
// "valid", "missing", "bad".
const char* signatureName(BuildSignature s);

std::optional<UpdateOffer> chooseOffer(const InstalledBuild& installed, const UpdateManifest& manifest,
                                       const QDateTime& now, UpdatePlatform platform);

// Three numbers of a "x.y.z" text, none for anything else.
struct VersionNumbers {
  std::int64_t major = 0, minor = 0, patch = 0;
  auto operator<=>(const VersionNumbers&) const = default;
};
std::optional<VersionNumbers> parseVersion(const QString& text);
// -1, 0 or 1; throws UpdateFormatError "Not a version x.y.z" (with the text).
int compareVersions(const QString& a, const QString& b);
std::optional<int> tryCompareVersions(const QString& a, const QString& b);

// The bytes of a standard Base64 text (with padding) of exactly `length`
// bytes that re-encodes to the very same text, so that one signature or key
// has one spelling: no white space, no missing padding, no stray bits.
std::optional<QByteArray> strictBase64Bytes(const std::string& text, qsizetype length);

// The eight signed lines, none when a line would hold a control character.
std::optional<std::string> buildSigningText(UpdatePlatform platform, const UpdateBuild& build);

// Base64 Ed25519 public keys (32 bytes each); the build's two keys unless
// given. Never fails.
bridge::Future<BuildSignature> verifyBuildSignature(UpdatePlatform platform, const UpdateBuild& build,
                                                    std::optional<std::vector<std::string>> publicKeys = {});
// The two keys this build trusts, from the build configuration.
std::vector<std::string> builtInUpdateKeys();

}  // namespace vexo::app::settings
