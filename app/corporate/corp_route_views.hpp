#pragma once
// The route views of a corporate connection's page: which subnets, domains,
// DNS servers and local networks go where. A route group lists its entries
// (`CorpRouteList`), each with a badge saying where it comes from
// (`CorpRouteBadge`); `CopyListButton` copies a whole group, also the
// entries a collapsed list hides. `FullZaviraNotice` explains what happens
// when the gateway sent no subnet list.
//
// Entries come from the gateway and the user's settings: plain text only.
#include <QFrame>
#include <QString>
#include <QStringList>
#include <QToolButton>
#include <QWidget>

class QBoxLayout;

#include <functional>
#include <vector>

#include "app/bridge/types_corporate.hpp"

namespace vexo::app::texts {
class AppLocalizations;
}

namespace vexo::app::corporate {

struct CorporateConnection;

enum class CorpRouteSource { server, mine, gateway, excluded };

struct CorpRouteEntry {
  QString text;
  CorpRouteSource source = CorpRouteSource::server;
  bool operator==(const CorpRouteEntry&) const = default;
};

struct CorpRouteGroup {
  QString key;  // "subnets", "domains", "dns", "local"
  QString title;
  std::vector<CorpRouteEntry> entries;
  bool operator==(const CorpRouteGroup&) const = default;
};

// Without a session: the user's own subnets and domains, each group only
// when it has entries. With one: always subnets, domains (the gateway's
// domain last), company DNS and local network; a user entry the gateway
// also pushed is listed once, as the gateway's.
std::vector<CorpRouteGroup> corpRouteGroups(const texts::AppLocalizations& l, const CorporateConnection& connection,
                                            const bridge::CorpConnectedInfo* session);

QStringList corpRouteTexts(const std::vector<CorpRouteEntry>& entries);

// A list longer than this shows only its first entries until expanded.
inline constexpr int kCorpRouteListShown = 8;

class CorpRouteBadge final : public QWidget {
  Q_OBJECT

 public:
  explicit CorpRouteBadge(CorpRouteSource source, QWidget* parent = nullptr);
  CorpRouteSource source() const { return source_; }
  const QString& text() const { return text_; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QFont badgeFont() const;
  CorpRouteSource source_;
  QString text_;  // taken when built: a badge taken out of the tree still measures
};

// Rows "corp-route-<text>", then the show-all / show-less button of a long
// list ("corp-route-toggle"); "—" for no entries. The owner keeps the
// expanded flag and rebuilds the list on `onToggle`.
class CorpRouteList final : public QWidget {
  Q_OBJECT

 public:
  CorpRouteList(std::vector<CorpRouteEntry> entries, bool expanded, std::function<void()> onToggle,
                QWidget* parent = nullptr);
  int shownCount() const { return shown_; }
  // As narrow as its widest text or badge: a row puts its badge under the
  // text when the two do not fit side by side.
  QSize minimumSizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  struct Row {
    QBoxLayout* line;
    QWidget* text;
    QWidget* badge;
  };
  void wrapRows(int width);

  int shown_ = 0;
  std::vector<Row> rows_;
};

// Copies every entry of the group, one a line, and says so for 2 s.
class CopyListButton final : public QToolButton {
  Q_OBJECT

 public:
  explicit CopyListButton(std::vector<CorpRouteEntry> entries, QWidget* parent = nullptr);
};

// The card shown while connected to a gateway that sent no subnet list.
class FullZaviraNotice final : public QFrame {
  Q_OBJECT

 public:
  explicit FullZaviraNotice(bool allTrafficChosen, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace vexo::app::corporate
