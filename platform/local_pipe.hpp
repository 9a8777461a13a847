#pragma once
// The control API's local endpoint. On Windows a named pipe "\\.\pipe\NAME"
// whose security descriptor admits only the owner and Local System; on
// Linux an AF_UNIX stream socket NAME in a folder only the user can enter
// ($XDG_RUNTIME_DIR, else /tmp/vexo-<uid>, mode 0700), the socket itself
// 0600, and every accepted peer checked by its credentials: the user
// itself or root (standing for the owner and Local System).
//
// The listener hands out its listening descriptor so that the server can
// accept on it with its own asynchronous runtime; the service decides for
// each accepted descriptor whether its peer may stay.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/os_error.hpp"

namespace vexo::platform {

// A listening endpoint. Destroying it closes the descriptor (unless it was
// released) and removes the socket file it made.
class PipeListener {
 public:
  virtual ~PipeListener() = default;
  // The listening descriptor, still owned by the listener.
  virtual int native_handle() const = 0;
  // Gives up the descriptor to the caller, who closes it; the socket file
  // is still removed with the listener.
  virtual int release() = 0;
  // Where clients connect (the socket file on Linux).
  virtual const std::filesystem::path& endpoint() const = 0;
};

class LocalPipes {
 public:
  virtual ~LocalPipes() = default;
  // Creates the listener for a pipe path "\\.\pipe\NAME". A socket file left
  // by a listener that is gone is replaced; a live one is not (EADDRINUSE).
  // The folder must be a folder of this user with no access for others.
  virtual std::expected<std::unique_ptr<PipeListener>, OsError> create(std::string_view pipe_path) = 0;
  // Whether the peer of an accepted connection may be served.
  virtual bool peer_allowed(int connection) = 0;
  // Where a client of this user connects for `pipe_path` (none for a pipe
  // path that maps to no endpoint).
  virtual std::expected<std::filesystem::path, OsError> endpoint_of(std::string_view pipe_path) = 0;
};

// The process's service: the platform's own unless a test replaced it.
std::shared_ptr<LocalPipes> local_pipes();
// Replaces the service (tests); nullptr restores the platform's own.
void set_local_pipes(std::shared_ptr<LocalPipes> service);
std::shared_ptr<LocalPipes> make_platform_local_pipes();

// NAME of "\\.\pipe\NAME" (the prefix matched without regard to case, as
// Windows does); an error for any other form, or for a NAME that is empty,
// "." or "..", or holds '/' or '\'.
std::expected<std::string, OsError> pipe_name_of(std::string_view pipe_path);

}  // namespace vexo::platform
