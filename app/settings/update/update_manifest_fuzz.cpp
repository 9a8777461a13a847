// libFuzzer target: the manifest reader over arbitrary text. It either
// refuses with a format error or gives a manifest whose every build signs
// (or has no signed text) and whose offer never throws.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <QDateTime>

#include "app/settings/update/update_manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vexo::app::settings;
  const std::string text(reinterpret_cast<const char*>(data), size);
  UpdateManifest manifest;
  try {
    manifest = UpdateManifest::parse(text);
  } catch (const UpdateFormatError&) {
    return 0;
  }
  if (manifest.howToUpdate.size() != 2) std::abort();
  for (const auto& [key, build] : manifest.builds) {
    if (build.sizeBytes <= 0 || build.sha256 != build.sha256.toLower() || !build.builtAt.isValid()) std::abort();
    if (const auto signed_ = buildSigningText(UpdatePlatform::windowsX64, build)) {
      for (const char c : *signed_)
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\n') || c == 0x7F) std::abort();
    }
  }
  const InstalledBuild installed{QStringLiteral("1.0.0"), QStringLiteral("b"),
                                 QDateTime::fromSecsSinceEpoch(0, Qt::UTC)};
  (void)chooseOffer(installed, manifest, QDateTime::fromSecsSinceEpoch(1'800'000'000, Qt::UTC),
                    UpdatePlatform::windowsX64);
  return 0;
}
