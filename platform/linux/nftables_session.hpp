#pragma once
// One libnftables context, the way the Linux packet-filter services use it:
// commands in nft's own syntax, answers as text or JSON. The context holds
// one netlink socket for its whole life, so a table made with "flags owner"
// belongs to it and goes with it: when the session closes, or the process
// dies, the kernel drops the table and every rule in it.

#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

struct nft_ctx;

namespace vexo::platform::linux_nft {

// How run() prints what the kernel answered.
enum class NftOutput : unsigned {
  Text = 0,
  // JSON, with the handles of the objects listed or added ("echo").
  Json = 1,
};

class NftSession {
 public:
  // A fresh context with its own netlink socket; "nft_ctx_new failed" when
  // libnftables cannot make one, and the library's load error when it is
  // not installed (it is loaded by the first session, not at start).
  static std::expected<std::unique_ptr<NftSession>, std::string> open();
  ~NftSession();
  NftSession(const NftSession&) = delete;
  NftSession& operator=(const NftSession&) = delete;

  // Runs `commands` (one or more lines, applied as one transaction) and
  // gives what nft printed: for "list" commands the listing, with Json the
  // added objects as well (their handles included). A refusal gives nft's
  // error text, trimmed, or "nft: error <code>" when it printed none.
  std::expected<std::string, std::string> run(std::string_view commands, NftOutput output = NftOutput::Text);

 private:
  explicit NftSession(nft_ctx* ctx) : ctx_(ctx) {}
  std::mutex mutex_;
  nft_ctx* ctx_ = nullptr;
};

// `text` as an nft string literal ("..."): nft strings have no escapes, so
// a text holding a double quote, a backslash or a control character, or
// longer than `max_bytes`, is refused (none) rather than let it end the
// literal and become part of the command.
std::expected<std::string, std::string> nft_quoted(std::string_view text, std::size_t max_bytes = 127);

}  // namespace vexo::platform::linux_nft
