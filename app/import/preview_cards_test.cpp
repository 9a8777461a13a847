#include "app/import/preview_cards.hpp"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include <memory>
#include <optional>
#include <string>

#include "app/import/import_notices.hpp"
#include "app/import/subscription_fetch.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/theme_looks_test_support.hpp"
#include "app/testing/grab.hpp"
#include "app/testing/qt_test_app.hpp"
#include "app/testing/test_catalogue.hpp"
#include "app/texts/app_localizations.hpp"
#include "app/texts/connections_texts.hpp"
#include "app/texts/core_errors_network_texts.hpp"
#include "app/texts/import_texts.hpp"

namespace vexo::app::imports {
namespace {

QString u8(const char* s) { return QString::fromUtf8(s); }

// A host with the English catalogue that the cards are built under.
std::unique_ptr<QWidget> cardHost() {
  testing::ensureQtApp();
  static const std::shared_ptr<const texts::AppLocalizations> catalogue = ::vexo::app::testing::testCatalogue();
  auto host = std::make_unique<QWidget>();
  shell::provideLocalizedTexts(host.get(), catalogue);
  new QVBoxLayout(host.get());
  return host;
}

QStringList labelTexts(const QWidget* root, const QString& name) {
  QStringList out;
  for (const QLabel* label : root->findChildren<QLabel*>(name)) out.append(label->text());
  return out;
}

QStringList chipsOf(const QWidget* card) {
  const auto* flow = static_cast<const PreviewChipFlow*>(card->findChild<QWidget*>("preview-chips"));
  return flow ? flow->chipTexts() : QStringList{};
}

FetchedServer server(const char* link, const char* content = "") { return {link, "s", content, std::nullopt}; }

TEST(PreviewTexts, UpperCaseForLocale) {
  struct Row {
    const char* locale;
    const char* in;
    const char* out;
  };
  const Row rows[] = {
      {"tr", "Allowed ips", "ALLOWED İPS"},
      {"az", "file", "FİLE"},
      {"en", "Allowed IPs", "ALLOWED IPS"},
      {"de", "file", "FILE"},
      {"iw", "file", "FILE"},
      {"tr_TR", "ıi", "Iİ"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(upperCaseForLocale(u8(row.in), QLocale(QString::fromLatin1(row.locale))), u8(row.out)) << row.locale;
  }
}

TEST(PreviewTexts, ShareLinkPreviewLines) {
  struct Row {
    const char* link;
    QStringList lines;
  };
  const Row rows[] = {
      {"vless://id@h:443?security=reality&type=grpc&flow=xtls-rprx-vision&fp=chrome&encryption=none#n",
       {"reality", "grpc", "xtls-rprx-vision", "fp chrome"}},
      {"vless://id@h:443?encryption=abcdefghijklmnopqrs", {u8("abcdefghijklmno…")}},  // 19 characters
      {"vless://id@h:443?encryption=abcdefghijklmnopqr", {"abcdefghijklmnopqr"}},     // 18: whole
      {"hysteria2://pw@h:443?obfs=salamander&security=&fp=", {"obfs salamander"}},
      {"vless://id@h:443?encryption=", {""}},
      {"", {}},
      {"not a [link", {}},
  };
  for (const Row& row : rows) EXPECT_EQ(shareLinkPreviewLines(u8(row.link)), row.lines) << row.link;
}

TEST(PreviewTexts, ProtocolCountsLineInOrderOfFirstAppearance) {
  const std::vector<FetchedServer> servers = {
      server("vless://a@h:1"),  server("trojan://b@h:2"), server("VLESS://c@h:3"),
      server("trojan://d@h:4"), server("vless://e@h:5"),  server("no-scheme"),
  };
  EXPECT_EQ(protocolCountsLine(servers), u8("3 vless · 2 trojan"));
  // The configuration's first proxy wins over the link's scheme.
  EXPECT_EQ(protocolCountsLine({server("ss://x@h:1", "proxies:\n  - name: a\n    type: trojan\n")}), "1 trojan");
  EXPECT_EQ(protocolCountsLine({}), "");
  EXPECT_EQ(protocolCountsLine({server("://x"), server("")}), "");
}

TEST(PreviewTexts, Chips) {
  using Chips = std::vector<PreviewChipSpec>;
  EXPECT_EQ(allowedIpChips({"0.0.0.0/0", "::/0"}, "FULL TUNNEL"),
            (Chips{{"0.0.0.0/0", true, false}, {"::/0", false, false}, {"FULL TUNNEL", true, true}}));
  EXPECT_EQ(allowedIpChips({"10.0.0.0/8"}, "FULL TUNNEL"), (Chips{{"10.0.0.0/8", false, false}}));
  EXPECT_TRUE(allowedIpChips({}, "FULL TUNNEL").empty());
  QStringList twelve;
  for (int i = 1; i <= 12; ++i) twelve.append(QStringLiteral("p%1").arg(i));
  const Chips names = proxyNameChips(twelve);
  ASSERT_EQ(names.size(), 8u);
  EXPECT_EQ(names.back(), (PreviewChipSpec{"p8", false, false}));
}

TEST(PreviewTexts, TelegramEndpointAndBannerSentence) {
  EXPECT_EQ(telegramEndpointText({TelegramProxyKind::mtproto, "2001:db8::1", 443, ""}), "[2001:db8::1]:443");
  EXPECT_EQ(telegramEndpointText({TelegramProxyKind::mtproto, "[2001:db8::1]", 443, ""}), "[2001:db8::1]:443");
  EXPECT_EQ(telegramEndpointText({TelegramProxyKind::socks, "proxy.example", 1080, ""}), "proxy.example:1080");
  EXPECT_EQ(highlightKindName("Detected Clash or Clash", "Clash"),
            (HighlightedSentence{"Detected ", "Clash", " or Clash"}));
  EXPECT_EQ(highlightKindName("Gefunden", "Clash"), (HighlightedSentence{"Gefunden", "Clash", ""}));
}

TEST(PreviewCards, WireGuardCard) {
  auto host = cardHost();
  WireGuardSummary summary{QStringLiteral("vpn.example:51820"),
                           QStringLiteral("10.0.0.2/32"),
                           {"0.0.0.0/0", "::/0"},
                           0,
                           std::nullopt,
                           false};
  auto* card = new WireGuardPreviewCard(summary, host.get());
  EXPECT_EQ(labelTexts(card, "preview-stat-value"), (QStringList{"0", "1420", "no"}));
  EXPECT_EQ(chipsOf(card), (QStringList{"0.0.0.0/0", "::/0", "FULL TUNNEL"}));
  EXPECT_EQ(labelTexts(card, "preview-field-value"), (QStringList{"vpn.example:51820", "10.0.0.2/32"}));
  summary = {std::nullopt, std::nullopt, {}, 2, 1380, true};
  summary.endpointText = QString();  // empty counts as none
  auto* other = new WireGuardPreviewCard(summary, host.get());
  EXPECT_EQ(labelTexts(other, "preview-stat-value"), (QStringList{"2", "1380", "yes"}));
  EXPECT_TRUE(labelTexts(other, "preview-field-value").isEmpty());
  EXPECT_EQ(other->findChild<QWidget*>("preview-chips"), nullptr);
}

TEST(PreviewCards, ClashCardShowsEightNamesAndTheSchemeTitle) {
  auto host = cardHost();
  ClashYamlSummary summary;
  for (int i = 1; i <= 12; ++i) summary.proxyNameList.append(QStringLiteral("p%1").arg(i));
  summary.ruleCount = 3;
  auto* card = new ClashPreviewCard(summary, std::nullopt, host.get());
  EXPECT_EQ(labelTexts(card, "preview-stat-value"), (QStringList{"12", "3"}));
  EXPECT_EQ(chipsOf(card).size(), 8);
  EXPECT_EQ(labelTexts(card, "preview-card-title"), QStringList{"CLASH YAML (SINGLE-PROXY)"});
  auto* link = new ClashPreviewCard({{"edge"}, 0}, QStringLiteral("vless"), host.get());
  EXPECT_TRUE(labelTexts(link, "preview-card-title").value(0).startsWith("VLESS"))
      << labelTexts(link, "preview-card-title").value(0).toStdString();
}

TEST(PreviewCards, SubscriptionCard) {
  auto host = cardHost();
  SubscriptionFetchResult empty;
  auto* zero = new SubscriptionPreviewCard(empty, {}, host.get());
  ASSERT_NE(zero->findChild<QWidget*>("zero-servers-warning"), nullptr);
  EXPECT_EQ(zero->findChild<QLabel*>("subscription-protocols"), nullptr);
  const auto stats = zero->findChildren<QWidget*>("preview-stat");
  ASSERT_EQ(stats.size(), 1);
  EXPECT_FALSE(stats[0]->property("highlighted").toBool());

  // The warning names the provider's notices when the core dropped every
  // entry as one (their names are the message of such an answer); a body of
  // no known format carries the provider's own message, not notices.
  struct Case {
    SubBodyKind kind;
    std::optional<std::string> message;
    const char* shown;
  } cases[] = {
      {SubBodyKind::uriList, std::nullopt, "0 servers recognized — check the URL / User-Agent."},
      {SubBodyKind::uriList, "home · office",
       "The subscription lists no servers, only the provider's notices: home · office"},
      {SubBodyKind::clashYaml, "剩余流量：10 GB",
       "The subscription lists no servers, only the provider's notices: 剩余流量：10 GB"},
      {SubBodyKind::unknown, "expired", "0 servers recognized — check the URL / User-Agent."},
  };
  for (const Case& c : cases) {
    SubscriptionFetchResult noticesOnly;
    noticesOnly.bodyKind = c.kind;
    noticesOnly.providerMessage = c.message;
    auto* card = new SubscriptionPreviewCard(noticesOnly, {}, host.get());
    const auto* text = card->findChild<QLabel*>("zero-servers-text");
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->text(), u8(c.shown)) << c.message.value_or("none");
  }

  SubscriptionFetchResult full;
  full.servers = {server("vless://a@h:1"), server("trojan://b@h:2")};
  full.telegramProxies = {{{TelegramProxyKind::mtproto, "t.example", 443, "t"}, "tg://proxy?server=t.example"}};
  full.serverTitle = "Work";
  bool applied = false;
  QLineEdit field;
  SubscriptionCardInputs inputs;
  inputs.routingName = QStringLiteral("Provider rules");
  inputs.onApplyRoutingChanged = [&](bool on) { applied = on; };
  inputs.userAgentField = &field;
  auto* card = new SubscriptionPreviewCard(full, std::move(inputs), host.get());
  EXPECT_EQ(labelTexts(card, "preview-stat-value"), (QStringList{"2", "1"}));
  EXPECT_EQ(card->findChild<QLabel*>("subscription-protocols")->text(), u8("1 vless · 1 trojan"));
  EXPECT_EQ(card->findChild<QWidget*>("zero-servers-warning"), nullptr);
  auto* toggle = card->findChild<QCheckBox*>("import-apply-routing");
  ASSERT_NE(toggle, nullptr);
  EXPECT_EQ(toggle->text(), u8("Apply the subscription's routing “Provider rules”"));
  toggle->click();
  EXPECT_TRUE(applied);
  EXPECT_TRUE(card->advancedPart()->isHidden());  // collapsed at first
  EXPECT_EQ(field.placeholderText(), "v2rayNG/1.9.5");
}

TEST(PreviewCards, TelegramCard) {
  auto host = cardHost();
  int opened = 0, copied = 0;
  auto* card = new TelegramPreviewCard(
      {{TelegramProxyKind::socks, "2001:db8::1", 443, "Relay"}, "tg://socks?x"}, [&] { ++opened; }, [&] { ++copied; },
      host.get());
  EXPECT_EQ(card->findChild<QLabel*>("telegram-proxy-endpoint")->text(), "[2001:db8::1]:443");
  EXPECT_EQ(card->findChild<QLabel*>("telegram-proxy-name")->text(), "Relay");
  EXPECT_EQ(labelTexts(card, "preview-card-title"), QStringList{"TELEGRAM SOCKS5 PROXY"});
  card->findChild<QPushButton*>("telegram-open")->click();
  card->findChild<QPushButton*>("telegram-copy")->click();
  EXPECT_EQ(std::pair(opened, copied), std::pair(1, 1));
  auto* same = new TelegramPreviewCard({{TelegramProxyKind::mtproto, "t.example", 443, "t.example:443"}, "tg://proxy"},
                                       {}, {}, host.get());
  EXPECT_EQ(same->findChild<QLabel*>("telegram-proxy-name"), nullptr);  // the endpoint once
}

TEST(ImportNotices, AlreadyAddedCardAndSourceRow) {
  auto host = cardHost();
  int switched = 0, closed = 0;
  auto* plain = new SubscriptionAlreadyAddedCard(
      "Work", false, [&] { ++switched; }, [&] { ++closed; }, host.get());
  EXPECT_EQ(plain->findChild<QLabel*>("already-added-offer"), nullptr);
  EXPECT_EQ(plain->findChild<QPushButton*>("already-added-switch"), nullptr);
  EXPECT_EQ(plain->findChild<QPushButton*>("already-added-close")->text(), "Close");
  auto* offer = new SubscriptionAlreadyAddedCard(
      "Work", true, [&] { ++switched; }, [&] { ++closed; }, host.get());
  EXPECT_EQ(offer->findChild<QLabel*>("already-added-text")->text(), "The subscription \"Work\" is already added.");
  EXPECT_EQ(offer->findChild<QPushButton*>("already-added-close")->text(), "Keep as it is");
  offer->findChild<QPushButton*>("already-added-switch")->click();
  offer->findChild<QPushButton*>("already-added-close")->click();
  EXPECT_EQ(std::pair(switched, closed), std::pair(1, 1));

  int taps = 0;
  host->show();
  auto* on = new SourceRow(
      {"+", "Paste config", "Auto-detects"}, [&] { ++taps; }, host.get());
  auto* off = new SourceRow({"+", "Scan QR code", "WG"}, {}, host.get());
  host->layout()->addWidget(on);
  host->layout()->addWidget(off);
  testing::runPending();
  QTest::mouseClick(on, Qt::LeftButton);
  QTest::mouseClick(off, Qt::LeftButton);
  EXPECT_EQ(taps, 1);
  EXPECT_FALSE(off->isEnabled());

  auto* banner = new ClipboardDetectedBanner(
      "<b>WireGuard</b>", [&] { ++taps; }, host.get());
  EXPECT_TRUE(banner->sentence()->text().contains("&lt;b&gt;WireGuard&lt;/b&gt;"));  // outside text escaped
  banner->pasteButton()->click();
  EXPECT_EQ(taps, 2);
}

TEST(PreviewCards, Screenshots) {
  auto looks = shell::themeGrabLooks();
  static const std::shared_ptr<const texts::AppLocalizations> catalogue = ::vexo::app::testing::testCatalogue();
  auto frame = [&](const std::function<void(QWidget*, QVBoxLayout*)>& fill) {
    return [=] {
      auto* root = new QWidget;
      shell::provideLocalizedTexts(root, catalogue);
      auto* column = new QVBoxLayout(root);
      column->setContentsMargins(28, 22, 28, 22);
      fill(root, column);
      column->addStretch(1);
      return static_cast<QWidget*>(root);
    };
  };
  const QSize sizes[] = {QSize(1280, 800)};
  SubscriptionFetchResult sub;
  sub.servers = {server("vless://a@h:1"), server("vless://b@h:1"), server("vless://c@h:1"), server("trojan://d@h:2"),
                 server("trojan://e@h:2")};
  sub.serverTitle = "Work";
  const std::pair<const char*, std::function<void(QWidget*, QVBoxLayout*)>> cards[] = {
      {"import-card-wireguard",
       [](QWidget* r, QVBoxLayout* c) {
         c->addWidget(
             new WireGuardPreviewCard({"vpn.example:51820", "10.0.0.2/32", {"0.0.0.0/0", "::/0"}, 1, 1380, true}, r));
       }},
      {"import-card-clash",
       [](QWidget* r, QVBoxLayout* c) {
         c->addWidget(new ClashPreviewCard({{"edge", "backup", "hk-1"}, 12}, std::nullopt, r));
       }},
      {"import-card-subscription",
       [sub](QWidget* r, QVBoxLayout* c) {
         SubscriptionCardInputs in;
         in.routingName = QStringLiteral("Provider");
         c->addWidget(new SubscriptionPreviewCard(sub, std::move(in), r));
       }},
      {"import-card-subscription-empty",
       [](QWidget* r, QVBoxLayout* c) { c->addWidget(new SubscriptionPreviewCard({}, {}, r)); }},
      {"import-card-telegram",
       [](QWidget* r, QVBoxLayout* c) {
         c->addWidget(new TelegramPreviewCard({{TelegramProxyKind::mtproto, "t.example", 443, "Relay"}, "tg://proxy"},
                                              {}, {}, r));
       }},
      {"import-message-formats",
       [](QWidget* r, QVBoxLayout* c) {
         c->addWidget(makePreviewMessage(PreviewTone::muted, "Nothing picked yet", "Pick a source.",
                                         acceptedFormatExamples(), r));
       }},
      {"import-notices",
       [](QWidget* r, QVBoxLayout* c) {
         c->addWidget(new ClipboardDetectedBanner("WireGuard", {}, r));
         c->addWidget(new SubscriptionAlreadyAddedCard("Work", true, {}, {}, r));
         const auto& l = shell::localizedTexts(r);
         c->addWidget(new SourceRow(
             {"+", texts::pasteConfig(l), texts::autoDetectsWG(l)}, [] {}, r));
         c->addWidget(new SourceRow({"#", texts::scanQRCode(l), texts::wgSubscriptionProtocol(l)}, {}, r));
         c->addWidget(makeSummaryRow("Endpoint", "vpn.example:51820", true, r));
       }},
  };
  for (const auto& [name, fill] : cards) {
    EXPECT_EQ(testing::grabScreens(QString::fromLatin1(name), frame(fill), looks, sizes).size(), 2) << name;
  }
}

}  // namespace
}  // namespace vexo::app::imports
