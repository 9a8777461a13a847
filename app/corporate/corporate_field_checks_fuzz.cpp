// libFuzzer target: the corporate form's checks over arbitrary text (the
// bytes as UTF-8). None may throw; what passes is what the core is given,
// so an accepted value must read again as itself.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <QByteArray>
#include <QString>

#include "app/corporate/corporate_field_checks.hpp"

namespace {

void fieldFuzzCheck(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vexo::app::corporate;
  const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));

  const auto server = validateServerUrl(text);
  fieldFuzzCheck(server.ok() == server.value.has_value());
  if (server.value) {
    fieldFuzzCheck(server.value->startsWith(QStringLiteral("https://")));
    fieldFuzzCheck(validateServerUrl(*server.value).value == server.value);
  }
  if (const auto pin = validateServerPin(text); pin.value) fieldFuzzCheck(pin.value->size() == 55);
  if (const auto agent = validateUserAgent(text); agent.value)
    fieldFuzzCheck(agent.value->startsWith(QStringLiteral("AnyConnect")));
  if (const auto seconds = validateReconnectSeconds(text); seconds.value)
    fieldFuzzCheck(*seconds.value >= 30 && *seconds.value <= 3600);

  const auto nets = validateCidrList(text);
  fieldFuzzCheck(nets.ok() != nets.entry.has_value());
  if (nets.value)
    for (const QString& net : *nets.value) fieldFuzzCheck(normalizeIpv4Cidr(net) == net);
  const auto domains = validateDomainList(text);
  fieldFuzzCheck(domains.ok() != domains.entry.has_value());
  if (domains.value)
    for (const QString& name : *domains.value) fieldFuzzCheck(isValidHostName(name));
  for (const QString& entry : splitListEntries(text)) fieldFuzzCheck(!entry.isEmpty());
  return 0;
}
