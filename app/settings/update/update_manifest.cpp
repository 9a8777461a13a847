/*
 * Turns the JSON update manifest into checked values, picks what to offer an installed build and
 * verifies a build's signature. Parsing goes through small helpers that throw UpdateFormatError
 * naming the offending entry, so a manifest comes back complete or not at all. chooseOffer then
 * works on that result by expiry, version and build time alone; the signature check is a separate
 * call the caller makes. That check rebuilds the signed text from the parsed fields, which is why
 * date-times are kept as their original text beside the parsed value.
 */
#include "app/settings/update/update_manifest.hpp"

#include <openssl/evp.h>

#include <QRegularExpression>
#include <QTimeZone>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <memory>

#ifndef VEXO_UPDATE_KEYS
#define VEXO_UPDATE_KEYS ""
#endif

namespace vexo::app::settings {

namespace {

// Ordered and exact: 1, 1.0 and "1" stay three different things, and a
// refusal names the first offending entry in document order.
using Json = nlohmann::ordered_json;

[[noreturn]] void refuse(const std::string& path, const std::string& problem) {
  throw UpdateFormatError("Update manifest: " + path + " " + problem);
}

// Callers must check is_string first. On any other type get throws the JSON library's own
// exception, and the readers run outside the try block in parse that would turn it into an
// UpdateFormatError.
QString text(const Json& j) { return QString::fromStdString(j.get<std::string>()); }

// Null means the key is absent; a key that is present with a JSON null gives a pointer to that
// null. Callers such as readBuild depend on the difference. The pointer refers into the parsed
// document and is good only while that lives.
const Json* member(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const Json& object(const Json& parent, const char* key, const std::string& path) {
  const Json* j = member(parent, key);
  if (j == nullptr || !j->is_object()) refuse(path, "is not an object");
  return *j;
}

const Json& list(const Json& parent, const char* key, const std::string& path) {
  const Json* j = member(parent, key);
  if (j == nullptr || !j->is_array()) refuse(path, "is not a list");
  return *j;
}

QString nonEmptyText(const Json& parent, const char* key, const std::string& path) {
  const Json* j = member(parent, key);
  if (j == nullptr || !j->is_string() || j->get_ref<const std::string&>().empty())
    refuse(path, "is missing or not a non-empty string");
  return text(*j);
}

QString versionText(const Json& parent, const std::string& path) {
  const QString v = nonEmptyText(parent, "version", path);
  if (!parseVersion(v)) refuse(path, "is not a version x.y.z: \"" + v.toStdString() + "\"");
  return v;
}

std::optional<QDate> calendarDay(const QString& s) {
  static const QRegularExpression re(QStringLiteral("^([0-9]{4})-([0-9]{2})-([0-9]{2})$"));
  const auto m = re.match(s);
  if (!m.hasMatch()) return std::nullopt;
  // QDate knows the lengths of the months and the leap years.
  const QDate d(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
  if (!d.isValid()) return std::nullopt;
  return d;
}

// For example, "2024-05-01T12:30:45.5+02:00" has the fraction "5", padded to "500" and so 500 ms,
// and the offset (2 * 60 + 0) * 60 = 7200 s, which gives 10:30:45.500 UTC. A fraction "12345" is
// cut to 123 ms. The offset or Z is required, as a local time would mean different moments on
// different machines. Second 60 is refused.
std::optional<QDateTime> dateTime(const QString& s) {
  static const QRegularExpression re(QStringLiteral(
      "^([0-9]{4}-[0-9]{2}-[0-9]{2})T([0-9]{2}):([0-9]{2}):([0-9]{2})(\\.[0-9]+)?(Z|([+-])([0-9]{2}):([0-9]{2}))$"));
  const auto m = re.match(s);
  if (!m.hasMatch()) return std::nullopt;
  const auto day = calendarDay(m.captured(1));
  const int hour = m.captured(2).toInt(), minute = m.captured(3).toInt(), second = m.captured(4).toInt();
  if (!day || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  // Milliseconds are what a time holds here; further digits are dropped.
  const QString fraction = m.captured(5).mid(1);
  const int ms = fraction.isEmpty() ? 0 : (fraction + QStringLiteral("00")).left(3).toInt();
  int offset = 0;
  if (m.captured(6) != QLatin1String("Z")) {
    const int oh = m.captured(8).toInt(), om = m.captured(9).toInt();
    if (oh > 23 || om > 59) return std::nullopt;
    offset = (oh * 60 + om) * 60 * (m.captured(7) == QLatin1String("-") ? -1 : 1);
  }
  const QDateTime t(*day, QTime(hour, minute, second, ms), Qt::OffsetFromUTC, offset);
  if (!t.isValid()) return std::nullopt;
  return t.toUTC();
}

QDateTime dateTimeOf(const Json* j, const std::string& path) {
  std::optional<QDateTime> t;
  if (j != nullptr && j->is_string()) t = dateTime(text(*j));
  if (!t) refuse(path, "is not an ISO 8601 date-time with an offset");
  return *t;
}

// Strict mode makes QUrl reject malformed text instead of repairing it. The host is checked
// separately because a URL can be valid without one.
bool isLink(const QString& s) {
  if (s.isEmpty()) return false;
  const QUrl u(s, QUrl::StrictMode);
  const QString scheme = u.scheme().toLower();
  return u.isValid() && (scheme == QLatin1String("https") || scheme == QLatin1String("http")) && !u.host().isEmpty();
}

QUrl linkOf(const Json* j, const std::string& path) {
  if (j == nullptr || !j->is_string() || !isLink(text(*j))) refuse(path, "is not an absolute http(s) link");
  return QUrl(text(*j), QUrl::StrictMode);
}

UpdateBuild readBuild(const Json& j, const std::string& path) {
  if (!j.is_object()) refuse(path, "is not an object");
  // The key must be present even when the build does not expire: null says so explicitly, while a
  // missing key refuses the manifest.
  const Json* expires = member(j, "expires_at");
  if (expires == nullptr) refuse(path + ".expires_at", "is missing");
  UpdateBuild b;
  b.version = versionText(j, path + ".version");
  b.build = nonEmptyText(j, "build", path + ".build");
  b.url = linkOf(member(j, "url"), path + ".url");

  const Json* size = member(j, "size_bytes");
  // JSON numbers are held as unsigned or signed, and is_number_integer is true for both. A value
  // above INT64_MAX fails the first test and turns negative when read as int64_t in the second, so
  // it is refused too. A number written as 5.0 is a float and fails both.
  const bool sizeOk = size != nullptr && ((size->is_number_unsigned() && size->get<std::uint64_t>() > 0 &&
                                           size->get<std::uint64_t>() <= std::uint64_t(INT64_MAX)) ||
                                          (size->is_number_integer() && size->get<std::int64_t>() > 0));
  if (!sizeOk) refuse(path + ".size_bytes", "is missing or not a positive integer");
  b.sizeBytes = size->get<std::int64_t>();

  static const QRegularExpression hex(QStringLiteral("^[0-9A-Fa-f]{64}$"));
  const Json* sha = member(j, "sha256");
  if (sha == nullptr || !sha->is_string() || !hex.match(text(*sha)).hasMatch())
    refuse(path + ".sha256", "is not 64 hex characters");
  b.sha256 = text(*sha).toLower();

  b.builtAt = dateTimeOf(member(j, "built_at"), path + ".built_at");
  // The text is kept as written because the signature covers it. The parsed time is converted to
  // UTC and could not give back the original offset or number of digits.
  b.builtAtText = text(*member(j, "built_at"));
  if (!expires->is_null()) {
    b.expiresAt = dateTimeOf(expires, path + ".expires_at");
    b.expiresAtText = text(*expires);
  }
  // Absent and null both leave the signature unset, which later reads as missing. A value of
  // another type becomes an empty string, which cannot decode to 64 bytes, so it reads as bad
  // instead of refusing the whole manifest.
  if (const Json* s = member(j, "signature"); s != nullptr && !s->is_null())
    b.signature = s->is_string() ? text(*s) : QString();
  return b;
}

// Once a language is present all three lists are required, though each may be empty. A refusal
// names the exact item, such as releases[0].notes.en.fixed[2].
ReleaseNotes readNotes(const Json& notes, const char* language, const std::string& path) {
  const Json& o = object(notes, language, path);
  ReleaseNotes out;
  const auto items = [&](const char* key, QStringList& into) {
    const std::string at = path + "." + key;
    const Json& a = list(o, key, at);
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!a[i].is_string()) refuse(at + "[" + std::to_string(i) + "]", "is not a string");
      into << text(a[i]);
    }
  };
  items("critical", out.critical);
  items("new", out.added);
  items("fixed", out.fixed);
  return out;
}

UpdateRelease readRelease(const Json& j, const std::string& path) {
  if (!j.is_object()) refuse(path, "is not an object");
  UpdateRelease r;
  const Json* critical = member(j, "critical");
  if (critical == nullptr || !critical->is_boolean()) refuse(path + ".critical", "is not true or false");
  r.critical = critical->get<bool>();
  const Json& notes = object(j, "notes", path + ".notes");
  r.version = versionText(j, path + ".version");
  const Json* date = member(j, "date");
  std::optional<QDate> day;
  if (date != nullptr && date->is_string()) day = calendarDay(text(*date));
  if (!day) refuse(path + ".date", "is not a calendar day YYYY-MM-DD");
  r.date = *day;
  // Notes in either language are optional here and other languages are ignored; parse, in
  // contrast, requires the how_to_update link in both.
  for (const char* language : {"en", "ru"})
    if (member(notes, language) != nullptr)
      r.notes.emplace(QString::fromLatin1(language), readNotes(notes, language, path + ".notes." + language));
  return r;
}

// Ed25519 hashes the message itself, so no digest is named and the message is handed over in one
// call. OpenSSL answers 1 only for a match and may return 0 or a negative value otherwise, so the
// comparison must be with 1. Any failure to set up the key or the context counts as not verified.
bool verifiesUnder(const QByteArray& key, const QByteArray& signature, const std::string& message) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.constData()),
                                  static_cast<std::size_t>(key.size())),
      EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.constData()),
                          static_cast<std::size_t>(signature.size()),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

// A build without a signature is missing; everything else that does not verify is bad, including
// text that cannot be built and a signature of the wrong length. One matching key is enough, so
// old and new keys can be listed side by side. A key that does not decode to 32 bytes is skipped
// and the others are still tried.
BuildSignature checkSignature(UpdatePlatform platform, const UpdateBuild& build, const std::vector<std::string>& keys) {
  if (!build.signature) return BuildSignature::missing;
  const auto message = buildSigningText(platform, build);
  const auto signature = strictBase64Bytes(build.signature->toStdString(), 64);
  if (!message || !signature) return BuildSignature::bad;
  for (const auto& k : keys) {
    const auto key = strictBase64Bytes(k, 32);
    if (key && verifiesUnder(*key, *signature, *message)) return BuildSignature::valid;
  }
  return BuildSignature::bad;
}

}  // namespace

std::optional<QByteArray> strictBase64Bytes(const std::string& text, qsizetype length) {
  const QByteArray in = QByteArray::fromStdString(text);
  auto decoded = QByteArray::fromBase64Encoding(in,
                                                QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
  // Encoding the bytes again and comparing leaves one accepted spelling for each value: missing
  // padding or stray bits in the last character decode, but do not come back the same. Thus 32
  // bytes take exactly 44 characters and 64 bytes take 88.
  if (!decoded || decoded.decoded.size() != length || decoded.decoded.toBase64() != in) return std::nullopt;
  return decoded.decoded;
}

// This key both finds the entry in the manifest's builds and goes into the signed text, so
// changing it breaks the lookup and the existing signatures alike.
std::string platformKey(UpdatePlatform platform) {
  switch (platform) {
    case UpdatePlatform::windowsX64:
      return "windows-x64";
  }
  return "windows-x64";
}

const char* signatureName(BuildSignature s) {
  switch (s) {
    case BuildSignature::valid:
      return "valid";
    case BuildSignature::missing:
      return "missing";
    case BuildSignature::bad:
      return "bad";
  }
  return "bad";
}

UpdateManifest UpdateManifest::parse(const std::string& document) {
  Json root;
  try {
    root = Json::parse(document);
  } catch (const Json::exception& e) {
    // Not only syntax: a number beyond a double's range is refused too.
    throw UpdateFormatError(e.what());
  }
  if (!root.is_object()) throw UpdateFormatError("Update manifest: the document is not a JSON object");
  const Json* schema = member(root, "schema");
  // Only an integer 1 passes; 1.0 is held as a float and "1" as a string, and both are refused.
  if (schema == nullptr || !schema->is_number_integer() || *schema != 1)
    throw UpdateFormatError("Update manifest: schema " + (schema == nullptr ? std::string("null") : schema->dump()) +
                            " is not understood (this client reads schema 1)");
  const Json& howTo = object(root, "how_to_update", "how_to_update");
  const Json& builds = object(root, "builds", "builds");
  const Json& releases = list(root, "releases", "releases");
  // Only checked: a bad value refuses the manifest, but the time itself is not kept.
  dateTimeOf(member(root, "generated_at"), "generated_at");

  UpdateManifest m;
  for (const char* language : {"en", "ru"})
    m.howToUpdate.emplace(QString::fromLatin1(language),
                          linkOf(member(howTo, language), std::string("how_to_update.") + language));
  // Builds for every platform are read, not just the one in use, so a single malformed entry
  // refuses the manifest for all of them.
  for (const auto& [key, value] : builds.items()) m.builds.emplace(key, readBuild(value, "builds." + key));
  for (std::size_t i = 0; i < releases.size(); ++i)
    m.releases.push_back(readRelease(releases[i], "releases[" + std::to_string(i) + "]"));
  return m;
}

// The parts are compared as numbers, so 1.10.0 is newer than 1.9.0 and 01.2.3 equals 1.2.3. A part
// too large for 64 bits makes from_chars report an error, and the text is then no version at all.
std::optional<VersionNumbers> parseVersion(const QString& text) {
  static const QRegularExpression re(QStringLiteral("^([0-9]+)\\.([0-9]+)\\.([0-9]+)$"));
  const auto m = re.match(text);
  if (!m.hasMatch()) return std::nullopt;
  std::int64_t parts[3];
  for (int i = 0; i < 3; ++i) {
    const std::string digits = m.captured(i + 1).toStdString();
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), parts[i]);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  }
  return VersionNumbers{parts[0], parts[1], parts[2]};
}

std::optional<int> tryCompareVersions(const QString& a, const QString& b) {
  const auto x = parseVersion(a), y = parseVersion(b);
  if (!x || !y) return std::nullopt;
  return *x < *y ? -1 : (*y < *x ? 1 : 0);
}

// The throwing form of tryCompareVersions. Both texts are checked first, which is what allows the
// result to be dereferenced.
int compareVersions(const QString& a, const QString& b) {
  for (const QString& t : {a, b})
    if (!parseVersion(t)) throw UpdateFormatError("Not a version x.y.z: \"" + t.toStdString() + "\"");
  return *tryCompareVersions(a, b);
}

std::optional<UpdateOffer> chooseOffer(const InstalledBuild& installed, const UpdateManifest& manifest,
                                       const QDateTime& now, UpdatePlatform platform) {
  const auto it = manifest.builds.find(platformKey(platform));
  if (it == manifest.builds.end()) return std::nullopt;
  const UpdateBuild& build = it->second;
  // A build is already expired at the very moment of expires_at, as now must be strictly earlier.
  if (build.expiresAt && !(now < *build.expiresAt)) return std::nullopt;
  const auto order = tryCompareVersions(build.version, installed.version);
  if (!order || *order < 0) return std::nullopt;

  UpdateOffer offer;
  offer.build = build;
  if (*order > 0) {
    bool allNewer = true;
    // Keeps the releases above the installed version up to and including the offered one. With
    // 1.0.0 installed and 1.2.0 offered, a list of 1.3.0, 1.2.0, 1.1.0 and 1.0.0 gives 1.2.0 and
    // 1.1.0. A version that cannot be compared counts as not newer and is left out.
    for (const auto& r : manifest.releases) {
      const bool newer = tryCompareVersions(r.version, installed.version).value_or(0) > 0;
      allNewer = allNewer && newer;
      if (newer && tryCompareVersions(r.version, build.version).value_or(1) <= 0) offer.releases.push_back(r);
    }
    std::stable_sort(offer.releases.begin(), offer.releases.end(), [](const UpdateRelease& a, const UpdateRelease& b) {
      // Newest first. The dereference relies on the filter above, which lets through only versions
      // that parse; equal versions keep the manifest's order.
      return *parseVersion(b.version) < *parseVersion(a.version);
    });
    offer.critical = std::ranges::any_of(offer.releases, &UpdateRelease::critical);
    // When every listed release is newer than the installed one, the list does not reach back to
    // it, so notes in between may be absent. The flag also needs at least 20 entries; a shorter
    // list is taken as complete.
    offer.notesIncomplete = manifest.releases.size() >= 20 && allNewer;
    return offer;
  }
  // Equal versions from here on. A rebuild is offered only when its build text differs and it was
  // built strictly later, so an older or identical build is not offered. An installation that does
  // not know its own build or build time gets no such offer.
  if (!installed.build || !installed.builtAt || build.build == *installed.build ||
      !(build.builtAt > *installed.builtAt))
    return std::nullopt;
  offer.sameVersionRebuild = true;
  return offer;
}

// Whoever signs must produce the same bytes: these eight lines in this order, joined by a line
// feed with none at the end. The platform key is among them, so a signature for one platform's
// entry does not hold for another's. An absent expiry is written as the word null.
std::optional<std::string> buildSigningText(UpdatePlatform platform, const UpdateBuild& build) {
  const QString key = QString::fromStdString(platformKey(platform));
  const QString lines[] = {
      QStringLiteral("vexotunnel-update-build-v1"),
      QStringLiteral("key=") + key,
      QStringLiteral("version=") + build.version,
      QStringLiteral("build=") + build.build,
      QStringLiteral("size_bytes=") + QString::number(build.sizeBytes),
      QStringLiteral("sha256=") + build.sha256.toLower(),
      QStringLiteral("expires_at=") + build.expiresAtText.value_or(QStringLiteral("null")),
      QStringLiteral("built_at=") + build.builtAtText,
  };
  QString joined;
  for (const QString& line : lines) {
    // A control character could smuggle a line of its own into the text.
    if (std::ranges::any_of(line, [](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7F; }))
      return std::nullopt;
    if (!joined.isEmpty()) joined += QLatin1Char('\n');
    joined += line;
  }
  return joined.toStdString();
}

std::vector<std::string> builtInUpdateKeys() {
  // A run may trust keys of its own (the end-to-end test does) without
  // another build.
  QString configured = qEnvironmentVariable("VEXO_UPDATE_KEYS");
  if (configured.isEmpty()) configured = QStringLiteral(VEXO_UPDATE_KEYS);
  std::vector<std::string> keys;
  // Splitting drops empty parts but not blank ones, so the trimmed text is checked again: " k1 ,
  // ,k2" gives k1 and k2. The keys are not decoded here; checkSignature passes over any that are
  // malformed.
  for (const QString& k : configured.split(QLatin1Char(','), Qt::SkipEmptyParts))
    if (const QString t = k.trimmed(); !t.isEmpty()) keys.push_back(t.toStdString());
  return keys;
}

// The work is done before returning, so the future is already settled. Passing an empty list is
// different from passing none: it means no key at all, and every signed build is then bad, while
// none falls back to the configured keys.
bridge::Future<BuildSignature> verifyBuildSignature(UpdatePlatform platform, const UpdateBuild& build,
                                                    std::optional<std::vector<std::string>> publicKeys) {
  bridge::Promise<BuildSignature> done;
  done.set_value(checkSignature(platform, build, publicKeys ? *publicKeys : builtInUpdateKeys()));
  return done.future();
}

}  // namespace vexo::app::settings
