#pragma once
// Test support: WireGuard keys made with `wg genkey` and `wg genpsk` for the
// tests of the configuration and share-link readers only. The private key
// holds a "/", so a link must write it percent-encoded.

#include <string_view>

namespace vexo::core::config::test_keys {

inline constexpr std::string_view kPrivate = "WNA8rvzYhDZ1WPJoIywaY/p1DXw6AfzzT6VWzzStN0I=";
inline constexpr std::string_view kPrivateInLink = "WNA8rvzYhDZ1WPJoIywaY%2Fp1DXw6AfzzT6VWzzStN0I%3D";
inline constexpr std::string_view kPublic = "uKC+1h+Mr6bOmiChZRmMgYirBViKHyvtY18L9dLJulQ=";
inline constexpr std::string_view kPreshared = "evrOVQXZggbTTetVSbzdBd4m2xBEKanGZH0JiOq6ph4=";

}  // namespace vexo::core::config::test_keys
