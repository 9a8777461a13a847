#pragma once
// HeldStream: the stream the automatic group returns for a connection made
// through one of its members. While it lives it holds the member, so the
// group does not retire a member that still carries connections; dropping
// the stream releases the hold. Everything else passes through to the
// member's stream, chain included (the hold adds no name to it).

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "engine/stream/proxy_stream.hpp"

namespace vexo::engine::proxy::utils {

using stream::ProxyStream;
using stream::ProxyStreamPtr;
using session::IoResult;

// The group's side of the holds: told once for each hold that ends.
class MemberHolds {
 public:
  virtual ~MemberHolds() = default;
  virtual void release_hold(std::string_view member) = 0;
};

// One hold on a member: the member's name and a weak reference to the
// group's state, which may be gone by the time the hold ends.
class MemberHold {
 public:
  MemberHold(std::string member, std::weak_ptr<MemberHolds> group)
      : member_(std::move(member)), group_(std::move(group)) {}
  MemberHold(MemberHold&& other) noexcept = default;
  MemberHold& operator=(MemberHold&& other) noexcept;
  MemberHold(const MemberHold&) = delete;
  MemberHold& operator=(const MemberHold&) = delete;
  ~MemberHold() { release(); }

  const std::string& member() const { return member_; }
  // Ends the hold now; later calls do nothing.
  void release();

 private:
  std::string member_;
  std::weak_ptr<MemberHolds> group_;
};

class HeldStream final : public ProxyStream {
 public:
  HeldStream(MemberHold hold, ProxyStreamPtr inner) : hold_(std::move(hold)), inner_(std::move(inner)) {}

  boost::asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buf) override;
  boost::asio::awaitable<IoResult<void>> write(std::span<const std::uint8_t> data) override;
  boost::asio::awaitable<IoResult<void>> flush() override;
  boost::asio::awaitable<IoResult<void>> shutdown() override;
  boost::asio::awaitable<IoResult<std::size_t>> write_vectored(std::span<const stream::ConstBytes> slices) override;
  bool is_write_vectored() const override { return inner_->is_write_vectored(); }
  std::size_t buffered_bytes() const override { return inner_->buffered_bytes(); }
  stream::OutboundChainPtr chain() const override { return inner_->chain(); }
  stream::StreamHandlePtr shared_handle() const override { return inner_->shared_handle(); }
  bool chain_flag() const override { return inner_->chain_flag(); }
  stream::LazyHandshakePtr lazy_handshake() const override { return inner_->lazy_handshake(); }

  const std::string& member() const { return hold_.member(); }
  ProxyStream& inner() const { return *inner_; }

 private:
  // Declared first so that it ends after the inner stream is closed.
  MemberHold hold_;
  ProxyStreamPtr inner_;
};

}  // namespace vexo::engine::proxy::utils
