#include "uikit/host_link.hpp"

#include <set>

namespace vexo::uikit {

namespace host_link_detail {

// A module message on its way to the host, waiting for the host's reply.
struct PendingReply {
  std::weak_ptr<int> alive;
  Responder respond;
};

// The host's handler context of one forwarded channel.
struct HostHandlerSlot {
  std::weak_ptr<int> alive;
  const vexo_host_services* services;
  BinaryMessenger* inner_host;
  std::string channel;
};

void onHostReply(void* context, int status, const uint8_t* data, size_t size) {
  std::unique_ptr<PendingReply> pending(static_cast<PendingReply*>(context));
  if (!pending || !pending->alive.lock()) return;
  // A host without a handler on the channel answers like one that does not
  // know the method: the module's callers swallow both.
  Bytes reply;
  if (status == VEXO_REPLY_OK && data && size) reply.assign(data, data + size);
  pending->respond(std::move(reply));
}

void onHostMessage(void* context, const uint8_t* data, size_t size, vexo_responder* responder) {
  auto* slot = static_cast<HostHandlerSlot*>(context);
  if (!slot || !slot->alive.lock()) return;
  Bytes message;
  if (data && size) message.assign(data, data + size);
  const vexo_host_services* services = slot->services;
  std::weak_ptr<int> alive = slot->alive;
  slot->inner_host->send(slot->channel, std::move(message),
                         [services, responder, alive](ReplyStatus status, Bytes reply) {
                           if (!alive.lock()) return;
                           if (status != ReplyStatus::replied) reply.clear();
                           services->respond(services->host, responder, reply.data(), reply.size());
                         });
}

}  // namespace host_link_detail

struct HostServicesLink::Impl {
  const vexo_host_services* services = nullptr;
  std::unique_ptr<MessengerLink> link;
  std::set<std::string> channels;
  std::vector<std::unique_ptr<host_link_detail::HostHandlerSlot>> slots;
  // A host reply or message after the link is gone is dropped.
  std::shared_ptr<int> alive = std::make_shared<int>(0);
};

HostServicesLink::HostServicesLink(const vexo_host_services* services, Executor& executor)
    : impl_(std::make_shared<Impl>()) {
  impl_->services = services;
  impl_->link = std::make_unique<MessengerLink>(executor);
}

HostServicesLink::~HostServicesLink() {
  const vexo_host_services* s = impl_->services;
  if (s && s->set_handler)
    for (const auto& channel : impl_->channels) s->set_handler(s->host, channel.c_str(), nullptr, nullptr);
  impl_->alive.reset();
}

void HostServicesLink::forward(const std::string& channel) {
  const vexo_host_services* s = impl_->services;
  if (!s || !s->send || !s->set_handler || !s->respond) return;
  if (!impl_->channels.insert(channel).second) return;
  BinaryMessenger& inner_host = impl_->link->host();
  std::weak_ptr<int> alive = impl_->alive;
  // Module to desktop program: the inner host side hands each message on.
  inner_host.set_handler(channel, [s, channel, alive](Bytes message, Responder respond) {
    if (!alive.lock()) return;
    auto* pending = new host_link_detail::PendingReply{alive, std::move(respond)};
    s->send(s->host, channel.c_str(), message.data(), message.size(), &host_link_detail::onHostReply, pending);
  });
  // Desktop program to module: the host's handler sends it through the inner link.
  auto slot = std::make_unique<host_link_detail::HostHandlerSlot>(
      host_link_detail::HostHandlerSlot{alive, s, &inner_host, channel});
  s->set_handler(s->host, channel.c_str(), &host_link_detail::onHostMessage, slot.get());
  impl_->slots.push_back(std::move(slot));
}

BinaryMessenger& HostServicesLink::app() { return impl_->link->app(); }

}  // namespace vexo::uikit
