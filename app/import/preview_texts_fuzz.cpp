// libFuzzer target: the preview helpers over arbitrary text (the bytes as
// UTF-8). None may crash; the share-link lines keep their bounds, a label's
// pieces hold its non-space characters in order, and the protocol line has
// one part per distinct protocol.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <QRegularExpression>
#include <QString>

#include "app/common/display_texts.hpp"
#include "app/common/text_styles.hpp"
#include "app/import/preview_texts.hpp"
#include "app/import/subscription_fetch.hpp"

namespace {

void previewFuzzCheck(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace im = vexo::app::imports;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const QString input = QString::fromUtf8(bytes);

  const QStringList lines = im::shareLinkPreviewLines(input);
  previewFuzzCheck(lines.size() <= 6);

  QString joined;
  for (const QString& piece : vexo::app::common::labelSegments(input)) {
    previewFuzzCheck(!piece.isEmpty());
    joined += piece;
  }
  QString compact = input;
  compact.remove(QRegularExpression(QStringLiteral("\\s+")));
  previewFuzzCheck(joined == compact);

  // Each line of the input is a server: its link and, after a tab, its
  // configuration.
  std::vector<im::FetchedServer> servers;
  for (const QString& line : input.split(u'\n')) {
    const qsizetype tab = line.indexOf(u'\t');
    servers.push_back({line.left(tab).toStdString(), "", tab < 0 ? "" : line.mid(tab + 1).toStdString(), std::nullopt});
  }
  const QString counts = im::protocolCountsLine(servers);
  previewFuzzCheck(counts.isEmpty() || counts.split(QStringLiteral(" · ")).size() <= qsizetype(servers.size()));

  const QString host = vexo::app::common::hostOrText(input);
  previewFuzzCheck(host == input || !host.isEmpty());
  return 0;
}
