#include "uikit/engine_host.hpp"

#include <dlfcn.h>

#include <set>

#include "uikit/app_entry.h"
#include "uikit/messenger.hpp"
#include "uikit/method_codec.hpp"

// The pending answer handed to the module; freed by respond.
struct vexo_responder {
  vexo::uikit::Responder responder;
};

namespace vexo::uikit {

struct EngineHost::Impl {
  std::filesystem::path path;
  void* handle = nullptr;
  vexo_app_main_fn entry = nullptr;
  vexo_host_services services{};
  BinaryMessenger* messenger = nullptr;
  std::set<std::string> channels;  // handlers the module installed
  // Replies still queued when the host goes away must not call into the
  // unloaded module.
  std::shared_ptr<int> alive = std::make_shared<int>(0);
  bool started = false;

  static void send(void* host, const char* channel, const uint8_t* data, size_t size, vexo_reply_fn reply,
                   void* reply_context) {
    auto* self = static_cast<Impl*>(host);
    if (!self || !self->messenger || !channel || (!data && size)) return;
    Bytes message(data, data + size);
    if (!reply) {
      self->messenger->send(channel, std::move(message));
      return;
    }
    std::weak_ptr<int> alive = self->alive;
    self->messenger->send(channel, std::move(message), [alive, reply, reply_context](ReplyStatus status, Bytes bytes) {
      if (!alive.lock()) return;
      reply(reply_context, status == ReplyStatus::replied ? VEXO_REPLY_OK : VEXO_REPLY_NO_HANDLER, bytes.data(),
            bytes.size());
    });
  }

  static void set_handler(void* host, const char* channel, vexo_message_handler_fn handler, void* handler_context) {
    auto* self = static_cast<Impl*>(host);
    if (!self || !self->messenger || !channel) return;
    std::string name(channel);
    if (!handler) {
      self->messenger->set_handler(name, {});
      self->channels.erase(name);
      return;
    }
    std::weak_ptr<int> alive = self->alive;
    self->messenger->set_handler(name, [alive, handler, handler_context](Bytes message, Responder respond) {
      if (!alive.lock()) return;
      auto* pending = new vexo_responder{std::move(respond)};
      handler(handler_context, message.data(), message.size(), pending);
    });
    self->channels.insert(std::move(name));
  }

  static void respond(void*, vexo_responder* responder, const uint8_t* data, size_t size) {
    if (!responder) return;
    Bytes reply;
    if (data && size) reply.assign(data, data + size);
    responder->responder(std::move(reply));
    delete responder;
  }
};

EngineHost::EngineHost(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

EngineHost::~EngineHost() {
  if (impl_->messenger) {
    for (const auto& channel : impl_->channels) impl_->messenger->set_handler(channel, {});
  }
  impl_->alive.reset();
  if (impl_->handle) dlclose(impl_->handle);
}

const std::filesystem::path& EngineHost::module_path() const { return impl_->path; }

std::expected<std::unique_ptr<EngineHost>, std::string> EngineHost::load(const std::filesystem::path& module_path) {
  // A relative path would be resolved through the loader's search list.
  if (!module_path.is_absolute()) {
    return std::unexpected("the UI module path is not absolute: " + module_path.string());
  }
  dlerror();
  // Never unmapped: what the module makes outlives this host (its widgets
  // under the root view, objects and event filters of the application,
  // statics), and the application calls into their code until it ends.
  void* handle = dlopen(module_path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!handle) {
    const char* why = dlerror();
    return std::unexpected(std::string("cannot open the UI module: ") + (why ? why : "unknown error"));
  }
  dlerror();
  void* symbol = dlsym(handle, VEXO_APP_ENTRY_NAME);
  if (!symbol) {
    const char* why = dlerror();
    std::string text = std::string("the UI module has no entry point " VEXO_APP_ENTRY_NAME ": ") +
                       (why ? why : "null symbol");
    dlclose(handle);
    return std::unexpected(std::move(text));
  }
  auto impl = std::make_unique<Impl>();
  impl->path = module_path;
  impl->handle = handle;
  impl->entry = reinterpret_cast<vexo_app_main_fn>(symbol);
  return std::unique_ptr<EngineHost>(new EngineHost(std::move(impl)));
}

std::expected<void, std::string> EngineHost::start(const std::vector<std::string>& arguments,
                                                   BinaryMessenger& messenger, QWidget* root_view) {
  if (impl_->started) return std::unexpected("the UI module was already started");
  impl_->started = true;
  impl_->messenger = &messenger;
  auto& s = impl_->services;
  s.struct_size = sizeof(vexo_host_services);
  s.host = impl_.get();
  s.send = &Impl::send;
  s.set_handler = &Impl::set_handler;
  s.respond = &Impl::respond;
  s.root_view = root_view;

  // The module is promised UTF-8: an argument that is not (or holds a NUL)
  // reaches it as the empty string, as an unconvertible one does on Windows.
  std::vector<const char*> argv;
  argv.reserve(arguments.size() + 1);
  for (const auto& a : arguments) {
    bool usable = is_valid_utf8(a) && a.find('\0') == std::string::npos;
    argv.push_back(usable ? a.c_str() : "");
  }
  argv.push_back(nullptr);
  int rc = impl_->entry(static_cast<int>(arguments.size()), argv.data(), &impl_->services);
  if (rc != 0) return std::unexpected("the UI module's entry point failed with " + std::to_string(rc));
  return {};
}

}  // namespace vexo::uikit
