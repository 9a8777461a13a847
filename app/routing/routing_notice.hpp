#pragma once
// The routing screens' floating notices: a plain-text snack bar through the
// app's messenger (nothing while none is attached).

#include <QString>

#include <chrono>

namespace vexo::app::routing {

inline constexpr std::chrono::milliseconds kRoutingNoticeFor{4000};

void showRoutingNotice(const QString& text, std::chrono::milliseconds duration = kRoutingNoticeFor);

}  // namespace vexo::app::routing
