#pragma once
// Spawn attributes for a program this process starts.

#include <signal.h>
#include <spawn.h>

namespace vexo::platform::linux_spawn {

// Initialises `attr` so that the new program starts with no signal blocked
// or ignored that this process blocks or ignores (SIGPIPE, say); `flags`
// are further spawn flags. Answers posix_spawnattr_init's result.
inline int init_with_default_signals(posix_spawnattr_t& attr, short flags = 0) {
  if (const int rc = ::posix_spawnattr_init(&attr); rc != 0) return rc;
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setsigdefault(&attr, &all);
  ::posix_spawnattr_setflags(&attr, static_cast<short>(flags | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
  return 0;
}

}  // namespace vexo::platform::linux_spawn
