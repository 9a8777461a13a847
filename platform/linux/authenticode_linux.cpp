#include "platform/installer_signature.hpp"

namespace vexo::platform {
namespace {

// No Authenticode here: a file whose embedded signature is well formed is
// reported the way Windows reports a correctly signed one, naming the first
// signer's certificate. The file half of the check still decodes and
// verifies that signature itself.
class LinuxAuthenticode final : public Authenticode {
 public:
  AuthenticodeSignature signature_of(const std::filesystem::path& file) override {
    const FileBytes bytes(file);
    const auto window = certificate_window(bytes);
    const auto element = window ? signed_data_element(*window) : std::nullopt;
    auto signer = element ? first_signer(*element) : std::nullopt;
    if (!signer) return {"NotSigned", {}};
    return {"Valid", std::move(*signer)};
  }
};

}  // namespace

std::shared_ptr<Authenticode> make_platform_authenticode() { return std::make_shared<LinuxAuthenticode>(); }

}  // namespace vexo::platform
