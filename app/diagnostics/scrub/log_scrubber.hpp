#pragma once
// The scrubber that makes log lines safe to send: known secrets, e-mail
// addresses, public IP addresses, credentials in URLs and long tokens
// become placeholders; in strict mode also rule payloads and host names.
// A line that still holds a known secret afterwards never leaves.
//
// The problem report scrubs in normal mode, the error samples in strict
// mode. One scrubber serves one report or sample: its placeholder numbering
// runs across every line it scrubs and starts again in the next scrubber.

#include <map>
#include <string>
#include <vector>

#include <QString>
#include <QStringMatcher>
#include <QStringList>

#include "app/bridge/types_settings.hpp"

namespace vexo::app::diagnostics {

struct ScrubResult {
  QString text;
  // Replacements counted: target occurrences, and in strict mode also the
  // Unicode e-mail addresses and the replaced host names.
  int redactedCount = 0;
  // Lines replaced because a known secret survived the scrub.
  int droppedLines = 0;
  bool operator==(const ScrubResult&) const = default;
};

class LogScrubber {
 public:
  // The targets are copied and tried longest value first, so a shorter
  // secret inside a longer one never splits it.
  explicit LogScrubber(const std::vector<bridge::RedactionTarget>& targets, bool strict = false);

  bool strict() const { return strict_; }

  // One text scrubbed, not verified; droppedLines is 0.
  ScrubResult scrubLine(const QString& line);
  // Each line scrubbed and verified, joined with "\n"; the counts summed.
  ScrubResult scrubLines(const QStringList& lines);
  ScrubResult scrubLines(const std::vector<std::string>& lines);

 private:
  struct Target {
    QString value;
    QString kind;
    QStringMatcher matcher;  // built once: every line asks every target
  };
  QString placeholderFor(const QString& value, const QString& kind);
  QString replaceTargets(const QString& line, int& count);
  QString scrubHosts(const QString& text, int& count);

  std::vector<Target> targets_;
  std::map<QString, QString> placeholders_;  // value (or lower-cased host) -> placeholder
  std::map<QString, int> kindCounts_;
  bool strict_ = false;
};

}  // namespace vexo::app::diagnostics
