#pragma once
// The rule lines of a pasted text for the bulk add: one rule per line,
// lists split at commas and semicolons, YAML list items, or a Clash
// rule-provider file whose "payload:" items are Clash rule lines. Clash
// lines that have a rule input of their own are turned into it; the others
// stay whole, so the rule input refuses them and the dialog lists them as
// skipped. Pure functions.

#include <QString>
#include <QStringList>
#include <QStringView>

#include <optional>

namespace vexo::app::routing {

// The lines in input order, duplicates kept; empty for a blank text.
QStringList ruleProviderPayloadLines(QStringView text);

// The rule input of one Clash rule line ("DOMAIN-SUFFIX,shop.test,PROXY"),
// the line itself when it is a Clash line that does not convert, none when
// it is not a Clash line at all.
std::optional<QString> clashRuleKindPrefix(QStringView line);

// The payload itself when it already reads as a domain rule, else
// "domain:" and the payload.
QString domainSuffixInput(QStringView payload);

// The text between one pair of matching double or single quotes around
// it; otherwise the text unchanged.
QString unquoteRuleText(QStringView text);

}  // namespace vexo::app::routing
