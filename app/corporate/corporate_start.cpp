/*
 * Coroutine that fills a controller it holds only by reference, so after the wait it goes on only
 * if the QPointer shows the controller still exists.
 */
#include "app/corporate/corporate_start.hpp"

#include <QPointer>

namespace vexo::app::corporate {

bridge::Future<void> loadCorporateAtStart(CorporateController& controller, CorpEventsCall events) {
  QPointer<CorporateController> self(&controller);
  auto reading = controller.profileSource().readSorted();
  std::vector<bridge::CorpProfile> profiles = co_await reading;
  if (!self) co_return;
  controller.setProfiles(std::move(profiles));
  if (!controller.subscribed() && events) controller.subscribeEvents(events());
  controller.notifyIfLive();
}

}  // namespace vexo::app::corporate
