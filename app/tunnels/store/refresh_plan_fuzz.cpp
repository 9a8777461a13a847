// libFuzzer target: the item keys and the refresh plan over hostile server
// lists and saved entries. The input is lines:
//   P <id>                                         a protected id
//   E <id>|<name>|<item key>|<endpoint key>|<flags> an entry ("~": none;
//                                                  flags "r" removed, "w" WireGuard)
//   I <link>|<name>|<endpoint key>                 a fetched server
// Checked: every key is 8 lower-case hex digits; a step names only given
// entries, each entry at most once (a rename with a restore counts as one
// change of a kept entry); protected ids are never deleted; every fetched
// key ends up exactly once as kept, re-keyed or added; the REALITY strip
// is idempotent.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/tunnels/store/refresh_plan.hpp"

namespace {

using namespace vexo::app::tunnels;

std::vector<std::string_view> planFuzzSplit(std::string_view text, char by) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = text.find(by);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

std::optional<std::string> planFuzzOptional(std::string_view field) {
  if (field == "~") return std::nullopt;
  return std::string(field);
}

void planFuzzCheckKey(const std::string& key) {
  if (key.size() != 8) std::abort();
  for (const char c : key)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::set<std::string> protectedIds;
  std::vector<ZaviraEntry> entries;
  std::set<std::string> entryIds;
  std::vector<SubscriptionServerItem> items;
  for (const std::string_view line : planFuzzSplit(input, '\n')) {
    if (line.size() < 2 || line[1] != ' ') continue;
    const auto fields = planFuzzSplit(line.substr(2), '|');
    if (line[0] == 'P') {
      protectedIds.insert(std::string(line.substr(2)));
    } else if (line[0] == 'E' && fields.size() >= 5) {
      // The store holds every id once.
      if (!entryIds.insert(std::string(fields[0])).second) continue;
      const bool removed = fields[4].find('r') != std::string_view::npos;
      const std::optional<EntryTime> mark = removed ? std::optional<EntryTime>(EntryTime{}) : std::nullopt;
      if (fields[4].find('w') != std::string_view::npos) {
        WireGuardZaviraEntry e;
        e.id = fields[0];
        e.displayName = fields[1];
        e.subscriptionItemKey = planFuzzOptional(fields[2]);
        e.removedFromSubAt = mark;
        entries.push_back(e);
      } else {
        ClashZaviraEntry e;
        e.id = fields[0];
        e.displayName = fields[1];
        e.subscriptionItemKey = planFuzzOptional(fields[2]);
        e.subscriptionEndpointKey = planFuzzOptional(fields[3]);
        e.removedFromSubAt = mark;
        entries.push_back(e);
      }
    } else if (line[0] == 'I' && fields.size() >= 3) {
      items.push_back(
          SubscriptionServerItem{std::string(fields[0]), std::string(fields[1]), "x", std::string(fields[2])});
    }
  }

  std::set<std::string> itemKeys;
  for (const auto& item : items) {
    const std::string key = itemKeyForLink(std::string_view(item.link));
    planFuzzCheckKey(key);
    itemKeys.insert(key);
    // Stripping twice changes nothing more.
    const QString stripped = stripRealitySessionParams(QString::fromStdString(item.link));
    if (stripRealitySessionParams(stripped) != stripped) std::abort();
  }

  const auto steps = planSubscriptionEntries(protectedIds, entries, items);
  std::map<std::string, int> renames, restores, ends;
  std::multiset<std::string> placedKeys;
  for (const auto& step : steps) {
    std::string id;
    if (const auto* s = std::get_if<RenameEntry>(&step)) {
      id = s->entryId;
      ++renames[id];
    } else if (const auto* s = std::get_if<RestoreEntry>(&step)) {
      id = s->entryId;
      ++restores[id];
    } else if (const auto* s = std::get_if<RekeyEntry>(&step)) {
      id = s->entryId;
      ++ends[id];
      planFuzzCheckKey(s->newItemKey);
      if (s->newItemKey != itemKeyForLink(std::string_view(s->item.link))) std::abort();
      placedKeys.insert(s->newItemKey);
    } else if (const auto* s = std::get_if<AddEntry>(&step)) {
      planFuzzCheckKey(s->itemKey);
      if (s->itemKey != itemKeyForLink(std::string_view(s->item.link))) std::abort();
      placedKeys.insert(s->itemKey);
      continue;
    } else if (const auto* s = std::get_if<DeleteEntry>(&step)) {
      id = s->entryId;
      ++ends[id];
      if (protectedIds.contains(id)) std::abort();
    } else if (const auto* s = std::get_if<MarkEntryRemoved>(&step)) {
      id = s->entryId;
      ++ends[id];
    }
    if (!entryIds.contains(id)) std::abort();
  }
  for (const auto& [id, n] : ends)
    if (n > 1 || renames.contains(id) || restores.contains(id)) std::abort();
  for (const auto& [id, n] : renames)
    if (n > 1) std::abort();
  for (const auto& [id, n] : restores)
    if (n > 1) std::abort();

  // Every fetched key is kept by an entry, or re-keyed or added, once.
  std::set<std::string> keptKeys;
  for (const auto& entry : entries) {
    const auto& key = entrySubscriptionItemKey(entry);
    if (key && itemKeys.contains(*key)) keptKeys.insert(*key);
  }
  for (const auto& key : placedKeys)
    if (placedKeys.count(key) > 1 || keptKeys.contains(key) || !itemKeys.contains(key)) std::abort();
  if (keptKeys.size() + placedKeys.size() != itemKeys.size()) std::abort();
  return 0;
}
