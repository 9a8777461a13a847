// libFuzzer target: the certificate reader over arbitrary text (the bytes
// as UTF-8) and the DER name reader over the raw bytes. Neither may throw;
// an accepted chain holds only whole blocks and a one-line name.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <QByteArray>
#include <QString>

#include "app/corporate/certificate_pem.hpp"

namespace {

void certificateFuzzCheck(bool ok) {
  if (!ok) std::abort();
}

void certificateFuzzCheckName(const std::optional<QString>& name) {
  if (!name) return;
  certificateFuzzCheck(!name->isEmpty());
  for (const QChar c : *name) certificateFuzzCheck(c.unicode() >= 0x20 && c.unicode() != 0x7F);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  using namespace vexo::app::corporate;
  certificateFuzzCheckName(certificateDisplayName(bytes));
  const auto chain = parsePemChain(QString::fromUtf8(bytes));
  if (chain) {
    certificateFuzzCheck(chain->pem.startsWith(QStringLiteral("-----BEGIN CERTIFICATE-----")));
    certificateFuzzCheck(chain->pem.endsWith(QStringLiteral("-----END CERTIFICATE-----\n")));
    certificateFuzzCheckName(chain->subjectName);
    // The normalised chain reads again as itself.
    certificateFuzzCheck(parsePemChain(chain->pem) == chain);
  }
  return 0;
}
