#pragma once
// The provider tree: the long-lived models the root view holds, found by
// type from any widget below it.
//
// A ProviderScope is attached to a widget (usually the root view); a widget
// finds the nearest scope by walking up its parents. Models are QObjects
// with a changed() signal; the scope keeps them alive as long as itself.

#include <QObject>
#include <QPointer>
#include <QVariant>
#include <QWidget>

#include <memory>
#include <typeindex>
#include <unordered_map>
#include <utility>

namespace vexo::app::shell {

class ProviderScope {
 public:
  ProviderScope() = default;
  ProviderScope(const ProviderScope&) = delete;
  ProviderScope& operator=(const ProviderScope&) = delete;

  // Replaces an earlier value of the same type.
  template <class T>
  void provide(std::shared_ptr<T> value) {
    entries_[std::type_index(typeid(T))] = std::shared_ptr<void>(std::move(value));
  }

  // The value of type T in this scope, else in the parent scope; nullptr
  // when none has it.
  template <class T>
  T* find() const {
    for (const ProviderScope* s = this; s != nullptr; s = s->parent_) {
      const auto it = s->entries_.find(std::type_index(typeid(T)));
      if (it != s->entries_.end()) return static_cast<T*>(it->second.get());
    }
    return nullptr;
  }

  // The shared owner, for callers that keep the value beyond a call.
  template <class T>
  std::shared_ptr<T> share() const {
    for (const ProviderScope* s = this; s != nullptr; s = s->parent_) {
      const auto it = s->entries_.find(std::type_index(typeid(T)));
      if (it != s->entries_.end()) return std::static_pointer_cast<T>(it->second);
    }
    return nullptr;
  }

  // A scope below another one (a page with its own providers) sees the
  // outer scope's values too. The parent must outlive this scope.
  void set_parent(const ProviderScope* parent) { parent_ = parent; }

 private:
  std::unordered_map<std::type_index, std::shared_ptr<void>> entries_;
  const ProviderScope* parent_ = nullptr;
};

namespace provider_scope_detail {
inline constexpr const char* kProperty = "vexo_provider_scope";
}

// Attaches `scope` to `widget`; the caller keeps the scope alive for the
// widget's life (the root application owns both). nullptr detaches.
inline void attachScope(QWidget* widget, ProviderScope* scope) {
  widget->setProperty(provider_scope_detail::kProperty, QVariant::fromValue(static_cast<void*>(scope)));
}

// The scope attached to `widget` or to the nearest parent that has one;
// nullptr when none has.
inline ProviderScope* scopeOf(const QWidget* widget) {
  for (const QWidget* w = widget; w != nullptr; w = w->parentWidget()) {
    const QVariant v = w->property(provider_scope_detail::kProperty);
    if (v.isValid()) {
      if (auto* scope = static_cast<ProviderScope*>(v.value<void*>())) return scope;
    }
  }
  return nullptr;
}

// The nearest model of type T above `widget`; nullptr when none.
template <class T>
T* findModel(const QWidget* widget) {
  const ProviderScope* scope = scopeOf(widget);
  return scope == nullptr ? nullptr : scope->find<T>();
}

}  // namespace vexo::app::shell
