#pragma once
// The checks of the corporate settings form, as pure functions of the
// typed texts: each gives the value that passed (none for a field that may
// stay empty and does), or why it failed and, for list fields, the entry
// as it was typed. Nothing here reaches the controller or the core.

#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace vexo::app::texts {
class AppLocalizations;
}

namespace vexo::app::corporate {

// The checked fields, in the order the form looks for the first error.
enum class CorporateField { name, server, nets, domains, reconnect, pin, userAgent };

enum class CorporateFieldError {
  serverRequired,
  serverHttp,
  serverInvalid,
  netInvalid,
  domainInvalid,
  domainNonAscii,
  reconnectRange,
  pinInvalid,
  userAgentInvalid
};

template <class T>
struct FieldCheck {
  std::optional<T> value;
  std::optional<CorporateFieldError> error;
  std::optional<QString> entry;  // netInvalid, domainInvalid, domainNonAscii
  bool ok() const { return !error.has_value(); }
};

// "https://" + the rest; a scheme other than https is refused, as are
// white space, a user part, a query, a fragment, a bare colon and ports
// outside 1 to 65535. A path after the host stays.
FieldCheck<QString> validateServerUrl(const QString& text);
// "pin-sha256:" and 43 base64 characters and "="; empty is no pin.
FieldCheck<QString> validateServerPin(const QString& text);
// Begins with "AnyConnect" and holds no control character; empty is the
// core's default.
FieldCheck<QString> validateUserAgent(const QString& text);
// 1 to 5 digits, 30 to 3600.
FieldCheck<int> validateReconnectSeconds(const QString& text);
// The entries' normal forms, without repeats; stops at the first bad one.
FieldCheck<std::vector<QString>> validateCidrList(const QString& text);
// "a.b.c.d" or "a.b.c.d/p" without leading zeros; "/32" when no prefix is
// given; host bits stay as written.
std::optional<QString> normalizeIpv4Cidr(const QString& entry);
// Lower-cased names without a leading "*." or ".", without repeats; stops
// at the first bad one (a non-ASCII entry asks for the xn-- form).
FieldCheck<std::vector<QString>> validateDomainList(const QString& text);
// At most 253 characters of labels a–z, 0–9 and inner hyphens, each at most
// 63; the last label not all digits.
bool isValidHostName(const QString& name);
// The pieces between runs of white space, commas and semicolons.
QStringList splitListEntries(const QString& text);

// The form's message of a failed check, in the catalogue's language.
QString corporateFieldErrorText(const texts::AppLocalizations& texts, CorporateFieldError error,
                                const std::optional<QString>& entry);

}  // namespace vexo::app::corporate
