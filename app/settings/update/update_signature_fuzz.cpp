// libFuzzer target: the signature check's inputs over arbitrary bytes. The
// strict Base64 reader gives bytes only for the one spelling of exactly the
// asked length; the manifest sniff never throws on text; and a build record
// cut from the input (fields split at 0x1E, the last one the signature) is
// judged at once, "missing" without a signature, and, signed by a trusted
// key, valid exactly when its signed text exists.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/settings/update/update_manifest.hpp"
#include "app/settings/update/update_sources.hpp"
#include "app/settings/update/update_test_signing.hpp"

namespace {

using namespace vexo::app::settings;

BuildSignature verdict(const UpdateBuild& build, const std::vector<std::string>& keys) {
  auto checking = verifyBuildSignature(UpdatePlatform::windowsX64, build, keys);
  if (!checking.ready() || checking.failed()) std::abort();
  return checking.get();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto key = test_signing::TestSigningKey::make();
  static const std::vector<std::string> keys{"not a key", key.publicKey()};
  const std::string text(reinterpret_cast<const char*>(data), size);

  for (const qsizetype length : {qsizetype(32), qsizetype(64), qsizetype(size * 3 / 4)}) {
    if (const auto bytes = strictBase64Bytes(text, length))
      if (bytes->size() != length || bytes->toBase64().toStdString() != text) std::abort();
  }
  (void)looksLikeManifest(text);

  std::vector<std::string> fields(1);
  for (const char c : text) {
    if (c == '\x1e') fields.emplace_back();
    else fields.back() += c;
  }
  fields.resize(7);
  UpdateBuild build;
  build.version = QString::fromStdString(fields[0]);
  build.build = QString::fromStdString(fields[1]);
  build.sizeBytes = static_cast<std::int64_t>(fields[2].size()) * 1000003;
  build.sha256 = QString::fromStdString(fields[3]);
  if (!fields[4].empty()) build.expiresAtText = QString::fromStdString(fields[4]);
  build.builtAtText = QString::fromStdString(fields[5]);
  if (!fields[6].empty()) build.signature = QString::fromStdString(fields[6]);

  const BuildSignature found = verdict(build, keys);
  if (!build.signature && found != BuildSignature::missing) std::abort();
  if (build.signature && found == BuildSignature::missing) std::abort();

  const auto signedText = buildSigningText(UpdatePlatform::windowsX64, build);
  build.signature = QString::fromStdString(key.sign(signedText.value_or(text)));
  if ((verdict(build, keys) == BuildSignature::valid) != signedText.has_value()) std::abort();
  return 0;
}
