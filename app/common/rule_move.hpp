#pragma once
// The reorder step of the preset editor's rule list: the rule at one
// position moves to another. Nothing happens while the editor is loading
// or shows a load error, for equal positions, or for a position outside the
// list; then the preset is not marked as changed either.
//
//   moveRule(rules, from, to, editorReady, [&] { dropFilteredView(); markChanged(); });

#include <cstddef>
#include <functional>
#include <vector>

namespace vexo::app::common {

// Returns whether the rule moved; `changed` runs only then, after the new
// list is in place.
template <class Rule>
bool moveRule(std::vector<Rule>& rules, int from, int to, bool editorReady, const std::function<void()>& changed) {
  if (!editorReady || from == to) return false;
  const auto size = static_cast<long long>(rules.size());
  if (from < 0 || to < 0 || from >= size || to >= size) return false;
  // A copy, so a listener holding the old list never sees it half moved.
  std::vector<Rule> moved = rules;
  Rule rule = std::move(moved[static_cast<std::size_t>(from)]);
  moved.erase(moved.begin() + from);
  moved.insert(moved.begin() + to, std::move(rule));
  rules = std::move(moved);
  if (changed) changed();
  return true;
}

}  // namespace vexo::app::common
