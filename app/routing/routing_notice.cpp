/*
 * Fills a snack bar with the text and its duration and hands it to the app-wide messenger.
 */
#include "app/routing/routing_notice.hpp"

#include <utility>

#include "app/shell/snack_bar.hpp"

namespace vexo::app::routing {

void showRoutingNotice(const QString& text, std::chrono::milliseconds duration) {
  shell::ScaffoldMessenger* messenger = shell::appScaffoldMessengerKey().currentState();
  // A notice raised with no messenger attached is dropped, not kept for later.
  if (messenger == nullptr) return;
  shell::SnackBar bar;
  bar.text = text;
  bar.duration = duration;
  messenger->showSnackBar(std::move(bar));
}

}  // namespace vexo::app::routing
