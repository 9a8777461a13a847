/*
 * Passes every setter on to update(), which stores the value and emits changed() only when it
 * differs, so setting the current value again wakes no listener.
 */
#include "app/routing/preset_page_ui_state.hpp"

namespace vexo::app::routing {

void PresetPageUiState::setRuleEditing(bool on) { update(ruleEditing_, on); }
void PresetPageUiState::setLastRevealRequest(int value) { update(lastRevealRequest_, value); }
void PresetPageUiState::setLastPerformedReveal(int value) { update(lastPerformedReveal_, value); }
void PresetPageUiState::setLastScrolledMatch(int value) { update(lastScrolledMatch_, value); }
void PresetPageUiState::setMatchRowInView(bool on) { update(matchRowInView_, on); }

}  // namespace vexo::app::routing
