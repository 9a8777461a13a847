#pragma once
// The header fields a request or a response sends: pseudo-headers first,
// names in lower case (HTTP/3 sends no other), and nothing that HTTP/3
// cannot carry: a name must be a token, a value may hold no control byte
// but a tab (a CR or LF there would split the field where HTTP/1 reads it).

#include "engine/quic/h3/h3_types.hpp"
#include "engine/session/io_error.hpp"

namespace vexo::engine::quic::h3 {

session::IoResult<H3Headers> request_fields(std::string_view method, std::string_view scheme,
                                            std::string_view authority, std::string_view path, H3Headers headers);
session::IoResult<H3Headers> response_fields(int status, H3Headers headers);

}  // namespace vexo::engine::quic::h3
