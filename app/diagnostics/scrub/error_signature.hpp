#pragma once
// Error messages turned into signatures, so that like errors are counted
// together whatever host, port, id or duration they name.

#include <QString>

namespace vexo::app::diagnostics {

// The signature under which like errors are counted together: numbered
// placeholders, ids, durations and numbers (but not operating-system error
// codes or HTTP statuses) made generic, white space folded, at most 200
// characters.
QString normalizeErrorSignature(const QString& message);

}  // namespace vexo::app::diagnostics
