#pragma once
// For the tunnel tests against the ocserv lab (header-only): the lab
// user's sign-in, banner accepted.

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

#include "engine/proxy/openconnect/auth.hpp"
#include "engine/testing/ocserv_peer.hpp"

namespace vexo::engine::proxy::openconnect::testing {

// Signs alice in (accepting the banner) and gives the session token.
inline boost::asio::awaitable<std::optional<std::string>> sign_in_lab_user(
    const test_support::ocserv_lab::OcservLab& lab) {
  namespace lab_ns = test_support::ocserv_lab;
  SignInSettings settings;
  settings.gateway_address = lab_ns::OcservLab::gateway_url();
  settings.tls.custom_ca = lab.ca_pem();
  settings.saved_answers = {{"username", lab_ns::kUser}, {"password", lab_ns::kPassword}};
  auto step = co_await sign_in(std::move(settings), nullptr, nullptr);
  for (int i = 0; i < 4; ++i) {
    if (auto* signed_in = std::get_if<sign_in_step::SignedIn>(&step.step)) co_return signed_in->session.session_token;
    if (!std::holds_alternative<sign_in_step::Banner>(step.step) || !step.state) break;
    step = co_await accept_banner(std::move(step.state));
  }
  if (auto* error = std::get_if<SignInError>(&step.step)) ADD_FAILURE() << "sign-in: " << *error;
  co_return std::nullopt;
}

}  // namespace vexo::engine::proxy::openconnect::testing
