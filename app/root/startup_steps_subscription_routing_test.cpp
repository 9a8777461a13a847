// Step 34 with the subscription routing: after the routing hooks, one
// SubscriptionRoutingHooks is made, provided and installed as the
// subscriptions model's routing and deletion hooks and ahead of the presets
// list's deleted hook.

#include "app/root/startup_steps_subscription_routing.hpp"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <QVBoxLayout>

#include <filesystem>
#include <memory>

#include "app/import/subscriptions_model.hpp"
#include "app/routing/subscription_routing_hooks.hpp"
#include "app/shell/app_lifecycle.hpp"
#include "app/shell/app_state_model.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/root/app_root.hpp"
#include "app/shell/presets_list_model.hpp"
#include "app/root/startup_sequence.hpp"
#include "app/root/startup_step_test_support.hpp"
#include "app/root/startup_steps_routing.hpp"
#include "app/root/startup_steps_subscriptions.hpp"
#include "app/root/startup_steps_tunnels.hpp"
#include "app/tunnels/screens/subscription_group.hpp"
#include "app/testing/fake_core_api.hpp"
#include "app/testing/qt_test_app.hpp"
#include "app/testing/test_catalogue.hpp"
#include "app/texts/app_localizations.hpp"
#include "uikit/plugins/secure_storage.hpp"

namespace vexo::app::shell {
namespace startup_subscription_routing_test {

using StartupSubscriptionRoutingStep = testing_support::StartupStepTest;

TEST_F(StartupSubscriptionRoutingStep, TheHooksAreMadeProvidedAndInstalled) {
  core.answer(bridge::id::list_presets, std::vector<bridge::PresetSummary>{});
  core.answer(bridge::id::referenced_source_urls, std::vector<std::string>{});
  run(&startup_tunnels::storeStep);
  run(&startup_subscriptions::subscriptionsFileStep);
  run(&startup_subscriptions::autoEntriesStep);
  run(&startup_subscriptions::autoGroupStep);
  run(&startup_subscriptions::subscriptionsModelStep);
  run(&startup_routing::routingIssuesStep);
  run(&startup_subscription_routing::routingHooksAndOffersStep);

  auto* hooks = context.providers.find<routing::SubscriptionRoutingHooks>();
  ASSERT_NE(hooks, nullptr);
  EXPECT_EQ(hooks, context.subscription_routing_hooks.get());
  ASSERT_TRUE(context.subscriptions);
  EXPECT_TRUE(context.subscriptions->host().routingHook);
  EXPECT_TRUE(context.subscriptions->host().deletionHook);
  // The tunnels page's routing switch goes through the same hooks.
  const auto* source = context.providers.find<tunnels::screens::SubscriptionRoutingSource>();
  ASSERT_NE(source, nullptr);
  ASSERT_TRUE(source->state && source->toggle);
  imports::Subscription unseen;
  unseen.id = "s9";
  EXPECT_EQ(source->state(unseen), std::nullopt);  // no profile yet: no menu item
  unseen.routingProfileSeen = true;
  EXPECT_EQ(source->state(unseen), false);

  // A fetched answer reaches the hooks through the model's hook: one
  // without a profile drops the subscription's pending offer.
  imports::Subscription record;
  record.id = "s1";
  imports::RoutingProfileOffer offer;
  offer.fingerprint = "f";
  hooks->setPendingOffer("s1", offer);
  auto noting = context.subscriptions->host().routingHook(record, imports::SubscriptionFetchResult{}, std::nullopt);
  ASSERT_TRUE(testing::runUntil([&] { return noting.ready(); }));
  EXPECT_TRUE(hooks->pendingOffers().empty());

  // The deleted hook of the presets list still reaches the preset hooks.
  core.answer(bridge::id::delete_preset, true);
  const int before = core.calls(bridge::id::referenced_source_urls);
  auto deleting = context.presets->deletePreset("Old");
  ASSERT_TRUE(testing::runUntil([&] { return deleting.ready(); }));
  EXPECT_TRUE(testing::runUntil([&] { return core.calls(bridge::id::referenced_source_urls) > before; }));
}

TEST_F(StartupSubscriptionRoutingStep, WithoutTheSubscriptionsModelNothingIsMade) {
  core.answer(bridge::id::list_presets, std::vector<bridge::PresetSummary>{});
  run(&startup_routing::routingIssuesStep);
  run(&startup_subscription_routing::routingHooksAndOffersStep);
  EXPECT_NE(context.providers.find<PresetsListModel>(), nullptr);
  EXPECT_FALSE(context.subscription_routing_hooks);
}

// The routing offer on the root app: nothing over "/splash" or in the
// background; the first real page in the foreground asks.
TEST_F(StartupSubscriptionRoutingStep, TheOfferWaitsForARealPageAndTheForeground) {
  core.answer(bridge::id::list_presets, std::vector<bridge::PresetSummary>{});
  core.answer(bridge::id::referenced_source_urls, std::vector<std::string>{});
  run(&startup_tunnels::storeStep);
  run(&startup_subscriptions::subscriptionsFileStep);
  imports::Subscription record;
  record.id = "s1";
  record.displayName = "Provider";
  ASSERT_TRUE(context.subscriptions_file);
  auto saving = context.subscriptions_file->save(record);
  ASSERT_TRUE(testing::runUntil([&] { return saving.ready(); }));
  run(&startup_subscriptions::autoEntriesStep);
  run(&startup_subscriptions::autoGroupStep);
  run(&startup_subscriptions::subscriptionsModelStep);
  run(&startup_routing::routingIssuesStep);
  run(&startup_subscription_routing::routingHooksAndOffersStep);
  ASSERT_TRUE(context.subscription_routing_hooks);
  ASSERT_TRUE(testing::runUntil([&] { return context.subscriptions->byId("s1").has_value(); }));
  imports::RoutingProfileOffer offer;
  offer.name = "Shop";
  offer.fingerprint = "f";
  context.subscription_routing_hooks->setPendingOffer("s1", offer);

  context.texts = std::shared_ptr<const texts::AppLocalizations>(::vexo::app::testing::testCatalogue());
  context.lifecycle = std::make_shared<AppLifecycle>(Qt::ApplicationHidden);
  QWidget window;
  attachScope(&window, &context.providers);
  provideLocalizedTexts(&window, context.texts);
  auto* root = new AppRoot(&window);
  (new QVBoxLayout(&window))->addWidget(root);
  window.resize(900, 700);
  window.show();
  context.app_root = root;
  startup_subscription_routing::startOfferPresenter(context);
  auto dialog = [&] { return root->router().view()->findChild<QWidget*>("routing-offer"); };

  ASSERT_EQ(root->location(), "/splash");
  testing::runPending();
  EXPECT_EQ(dialog(), nullptr);
  root->router().go("/");
  testing::runPending();
  EXPECT_EQ(dialog(), nullptr);  // in the background
  context.lifecycle->setState(Qt::ApplicationActive);
  EXPECT_TRUE(testing::runUntil([&] { return dialog() != nullptr; }));
  context.app_root = nullptr;
  delete root;
}

}  // namespace startup_subscription_routing_test
}  // namespace vexo::app::shell
