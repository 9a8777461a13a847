// libFuzzer target: the "terms.json" test and the terms markup over
// arbitrary bytes. Besides crashes it checks that only a text holding the
// current version is accepted and that every block of the markup is one of
// its kinds with its lines.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <QString>

#include "app/shell/terms_acceptance.hpp"
#include "app/shell/terms_screen.hpp"

namespace {

void termsFuzzCheck(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vexo::app::shell;
  const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  if (termsTextAccepted(text)) termsFuzzCheck(text.contains(QLatin1String(kTermsVersion)));
  const auto blocks = termsBlocks(text);
  termsFuzzCheck(!blocks.empty());
  for (const TermsBlock& block : blocks) {
    termsFuzzCheck(!block.lines.isEmpty());
    if (block.kind != TermsBlock::Kind::bullets) termsFuzzCheck(block.lines.size() == 1);
  }
  return 0;
}
