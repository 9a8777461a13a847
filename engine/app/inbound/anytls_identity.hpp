#pragma once
// The TLS identity of an AnyTLS listener: its certificate chain and key,
// from PEM text or files, or a fresh self-signed "localhost" certificate
// when the listener names neither, turned into a TLS server configuration.

#include <boost/asio/ssl/context.hpp>

#include "engine/proxy/inbound/inbound_build.hpp"

#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace vexo::engine::inbound {

using TlsServerConfig = proxy::inbound::TlsServerConfig;

// `certificate` and `private_key` are the listener's values: each is PEM
// text when it begins with "-----BEGIN", else the path of a file holding
// PEM text. The error is the text the listener's start-up warning carries.
// A generated identity is new on every call.
std::expected<TlsServerConfig, std::string> anytls_tls_config(const std::optional<std::string>& certificate,
                                                              const std::optional<std::string>& private_key);

}  // namespace vexo::engine::inbound
