#pragma once
// "After the frame": a call queued behind the next paint of a window, so it
// runs once what is on screen has been drawn. Registering asks the shown
// windows for a frame; a callback registered while the batch runs waits for
// the frame after. UI thread only.

#include <functional>

namespace vexo::app::shell {

void afterNextFrame(std::function<void()> callback);

}  // namespace vexo::app::shell
