#pragma once
// A deep link handed from a second start of the program to the running
// instance, and the queue of links waiting for the UI.
//
// The record is the one the Windows build sends in WM_COPYDATA: a 64-bit tag
// and the link in UTF-16 little-endian with its terminating NUL, at most 8192
// bytes. Over the Linux local socket it travels as one frame:
//   tag (8 bytes, little-endian) | byte length (4 bytes, little-endian) | link bytes

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vexo::runner::logic {

// "VLNK" in memory order; the upper 32 bits are 0 and are compared too.
inline constexpr std::uint64_t LinkHandOverTag = 0x4B4E4C56ULL;
inline constexpr std::size_t kMaxLinkHandOverBytes = 8192;
inline constexpr std::size_t kLinkFrameHeaderBytes = 12;

// A link that came from another process. It carries nothing but the link
// text and can only be forwarded to the UI as a link (the UI opens it in its
// import screen); it is never a command, so a handed-over link cannot make
// the program act on its own.
class ForwardedLink {
 public:
  const std::string& link_text() const { return text_; }
  friend bool operator==(const ForwardedLink&, const ForwardedLink&) = default;

 private:
  explicit ForwardedLink(std::string text) : text_(std::move(text)) {}
  friend std::optional<ForwardedLink> ParseLinkHandOver(std::uint64_t, std::span<const std::uint8_t>);
  friend std::optional<ForwardedLink> LinkFromStartOptions(std::string_view);
  std::string text_;
};

// The copy-data payload (UTF-16LE with its NUL) for a UTF-8 link; nullopt
// when the link is empty, not valid UTF-8, or needs more than 8192 bytes
// (more than 4095 code units): such a link is not handed over.
std::optional<std::vector<std::uint8_t>> EncodeLinkHandOver(std::string_view utf8_link);

// The receiving side's checks: the tag must match in all 64 bits, the byte
// length must be 1..8192 and even; trailing NUL code units are dropped, the
// text must be a deep link, and it is read up to its first NUL, which must
// leave a non-empty valid text.
std::optional<ForwardedLink> ParseLinkHandOver(std::uint64_t tag, std::span<const std::uint8_t> data);

// The start-up deep link of this process, forwarded the same way.
std::optional<ForwardedLink> LinkFromStartOptions(std::string_view utf8_deep_link);

// One socket frame for a UTF-8 link; nullopt as for EncodeLinkHandOver.
std::optional<std::vector<std::uint8_t>> EncodeLinkFrame(std::string_view utf8_link);

// Reads one whole frame (exactly the bytes received); nullopt for a short
// frame, a byte length that disagrees with what follows or exceeds the
// limit, or any failed check of ParseLinkHandOver. The announced length is
// checked before anything is read or allocated.
std::optional<ForwardedLink> ParseLinkFrame(std::span<const std::uint8_t> frame);

// The announced payload length of a frame header (first 12 bytes), so the
// reader knows how much more to read; nullopt when it is above the limit.
std::optional<std::size_t> LinkFramePayloadLength(std::span<const std::uint8_t, kLinkFrameHeaderBytes> header);

// Links wait here until the UI asks for them ("takePending"); afterwards
// each link goes to the UI at once.
class LinkQueue {
 public:
  // The link to send now with "link", or nullopt when it was queued.
  std::optional<std::string> Deliver(const ForwardedLink& link);
  // The answer to "takePending": the queued links in arrival order; from
  // now on links are sent at once.
  std::vector<std::string> TakePending();
  bool ui_ready() const { return uiReady_; }
  std::size_t queued() const { return pending_.size(); }

 private:
  std::vector<std::string> pending_;
  bool uiReady_ = false;
};

}  // namespace vexo::runner::logic
