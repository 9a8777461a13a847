/*
 * Answers a card's summary, proxy count and text from memory and runs the slow work behind them in
 * the background. An ask goes through ensureRead to a read on a later loop turn, whose answer
 * lands in texts_. Once a text is there, further asks start its country lookup and its count,
 * whose answers land in derived_ under the entry id and the text. When a read's future settles, or
 * a lookup or count brings a value, changed() tells the listeners to ask again.
 */
#include "app/tunnels/screens/card_summary_cache.hpp"

#include <QPointer>
#include <QTimer>

#include "app/tunnels/auto/auto_member_rows.hpp"
#include "app/tunnels/control/home_actions.hpp"
#include "app/tunnels/store/zavira_list_model.hpp"
#include "app/tunnels/store/zavira_store.hpp"

#include <iterator>
#include <utility>

namespace vexo::app::tunnels::screens {

CardSummaryCache::CardSummaryCache(ReadText readText, AddCountry addCountry, CountProxiesCall countProxies,
                                   QObject* parent)
    : QObject(parent),
      readText_(std::move(readText)),
      addCountry_(std::move(addCountry)),
      countProxies_(std::move(countProxies)) {}

void CardSummaryCache::ensureRead(const std::string& entryId) {
  TextState& state = texts_[entryId];
  // The reading flag goes up before the timer fires, so summaryFor and proxyCountFor called in one
  // build share a single read.
  if (state.reading || (state.read && !state.stale) || !readText_) return;
  state.reading = true;
  ++reads_;
  // The store's read can wait for the secure storage in a nested event loop;
  // started inside a widget's build, that loop may delete the widget under
  // it. The read starts on a loop turn of its own.
  QTimer::singleShot(0, this, [this, entryId] { startRead(entryId); });
}

void CardSummaryCache::startRead(const std::string& entryId) {
  TextState& state = texts_[entryId];
  QPointer<CardSummaryCache> self = this;
  std::optional<bridge::Future<std::optional<std::string>>> reading;
  try {
    // A throw of the call itself lands in the catch; an error of the future arrives through
    // done.failed() below. Both count as read without a text, so ensureRead leaves the entry alone
    // until it is marked stale.
    reading.emplace(readText_(entryId));
  } catch (...) {
    state.reading = false;
    state.read = true;
    state.stale = false;
    state.text.reset();
    return;
  }
  reading->then([self, entryId](const bridge::Future<std::optional<std::string>>& done) {
    if (self.isNull()) return;
    TextState& s = self->texts_[entryId];
    s.reading = false;
    s.read = true;
    s.stale = false;
    s.text = done.failed() ? std::nullopt : done.get();
    // Only the current text's country and count are worth keeping.
    for (auto it = self->derived_.begin(); it != self->derived_.end();) {
      // For entry "c", the key ("c", old text) goes once a different text came in and stays when
      // the same text came back. Without a text all keys of "c" go; other entries keep theirs.
      const bool old = it->first.first == entryId && (!s.text || it->first.second != *s.text);
      it = old ? self->derived_.erase(it) : std::next(it);
    }
    emit self->changed();
  });
}

CardSummaryCache::Derived* CardSummaryCache::derivedFor(const std::string& entryId) {
  const auto it = texts_.find(entryId);
  if (it == texts_.end() || !it->second.read || !it->second.text) return nullptr;
  // The first ask for a text creates its empty record here. A std::map keeps this pointer valid
  // while other keys are added.
  return &derived_[DerivedKey{entryId, *it->second.text}];
}

std::optional<EndpointSummary> CardSummaryCache::summaryFor(const ZaviraEntry& entry) {
  const std::string& id = entryId(entry);
  ensureRead(id);
  const TextState& state = texts_[id];
  if (!state.read || !state.text) return clashProxySummary(entry, std::nullopt);
  // Not null here: the check above has already ruled out an entry without a read text.
  Derived* derived = derivedFor(id);
  if (derived->withCountry) return derived->withCountry;
  if (!derived->lookupStarted && addCountry_) {
    // Set before the call and left set on failure, so a failed lookup is not started again on each
    // rebuild.
    derived->lookupStarted = true;
    ++lookups_;
    QPointer<CardSummaryCache> self = this;
    const DerivedKey key{id, *state.text};
    addCountry_(entry, state.text).then([self, key](const bridge::Future<EndpointSummary>& done) {
      if (self.isNull() || done.failed()) return;
      self->derived_[key].withCountry = done.get();
      emit self->changed();
    });
    // Covers an answer that is already in by the time then() returns.
    if (derived->withCountry) return derived->withCountry;
  }
  return clashProxySummary(entry, state.text);
}

std::optional<std::int64_t> CardSummaryCache::proxyCountFor(const ZaviraEntry& entry) {
  const std::string& id = entryId(entry);
  ensureRead(id);
  Derived* derived = derivedFor(id);
  if (derived == nullptr) return std::nullopt;
  if (!derived->countStarted && countProxies_) {
    derived->countStarted = true;
    ++counts_;
    QPointer<CardSummaryCache> self = this;
    const DerivedKey key{id, *texts_[id].text};
    cardProxyCount(countProxies_, key.second)
        .then([self, key](const bridge::Future<std::optional<std::int64_t>>& done) {
          // A failure or an empty count leaves the count at none, and countStarted keeps it from
          // being tried again for this text.
          if (self.isNull() || done.failed() || !done.get()) return;
          self->derived_[key].count = done.get();
          emit self->changed();
        });
  }
  return derived->count;
}

std::optional<std::string> CardSummaryCache::textFor(const std::string& entryId) const {
  const auto it = texts_.find(entryId);
  if (it == texts_.end() || !it->second.read) return std::nullopt;
  return it->second.text;
}

// Only marks the entries: the old text and its figures stay on show until the next ask has read
// anew.
void CardSummaryCache::textsMayHaveChanged() {
  for (auto& [id, state] : texts_) state.stale = true;
}

std::unique_ptr<CardSummaryCache> makeCardSummaryCache(ZaviraListModel& list, ZaviraStore& store,
                                                       HostCountryLookup& countries, CountProxiesCall countProxies) {
  // The lambdas hold the store and the country lookups by reference, so both must outlive the
  // cache.
  auto cache = std::make_unique<CardSummaryCache>(
      [&store](const std::string& entryId) { return store.readContent(entryId); },
      [&countries](const ZaviraEntry& entry, const std::optional<std::string>& text) {
        return withCountry(entry, text, countries);
      },
      std::move(countProxies));
  CardSummaryCache* raw = cache.get();
  // With the cache as context object, the connection ends when the cache is destroyed.
  QObject::connect(&list, &ZaviraListModel::changed, raw, [raw] { raw->textsMayHaveChanged(); });
  return cache;
}

}  // namespace vexo::app::tunnels::screens
