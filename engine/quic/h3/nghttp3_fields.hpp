#pragma once
// nghttp3's field buffers as text, and text as its field entries (the
// entry points into the strings, which must outlive its use).

#include <nghttp3/nghttp3.h>

#include <cstdint>
#include <string_view>

namespace vexo::engine::quic::h3 {

inline std::string_view rcbuf_view(nghttp3_rcbuf* buf) {
  const nghttp3_vec v = nghttp3_rcbuf_get_buf(buf);
  return std::string_view(reinterpret_cast<const char*>(v.base), v.len);
}

inline nghttp3_nv make_nv(std::string_view name, std::string_view value) {
  return nghttp3_nv{const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(name.data())),
                    const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(value.data())), name.size(),
                    value.size(), NGHTTP3_NV_FLAG_NONE};
}

}  // namespace vexo::engine::quic::h3
