#pragma once
// The messages of the HTTP/3 client and server: header fields in the order
// they were sent, names in lower case, values as the bytes they were.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vexo::engine::quic::h3 {

struct H3Header {
  std::string name;
  std::string value;
  bool operator==(const H3Header&) const = default;
};
using H3Headers = std::vector<H3Header>;

// The final response to a request (informational ones are skipped); its
// body, if any, is read and dropped.
struct H3Response {
  int status = 0;
  H3Headers headers;  // without the pseudo-header
};

// A request as the server received it.
struct H3Request {
  std::string method;
  std::string scheme;
  std::string authority;
  std::string path;
  H3Headers headers;  // without the pseudo-headers
};

// What the server's handler answers.
struct H3Answer {
  int status = 200;
  H3Headers headers;
  std::string body;
  // Set: the request stream is reset with this code instead.
  std::optional<std::uint64_t> reset_code;
};

}  // namespace vexo::engine::quic::h3
