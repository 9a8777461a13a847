#pragma once
// What the tests of the core's lookups share: addresses from texts, the
// failures they expect, and the comparison of a result with one.

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "core/doh/dns_rules.hpp"

namespace vexo::core::doh::test {

inline std::vector<Address> ips(std::initializer_list<std::string_view> texts) {
  std::vector<Address> out;
  for (auto text : texts) out.push_back(boost::asio::ip::make_address(text));
  return out;
}

inline LookupResult failure(LookupErrorKind kind, std::uint16_t code = 0) {
  return std::unexpected(LookupError{kind, "", code});
}

// Compares the kind and code of a failure, the addresses of an answer.
inline void expect_result(const LookupResult& got, const LookupResult& want, std::string_view label) {
  ASSERT_EQ(got.has_value(), want.has_value()) << label << (got ? "" : ": " + got.error().text);
  if (want) {
    EXPECT_EQ(*got, *want) << label;
  } else {
    EXPECT_EQ(got.error().kind, want.error().kind) << label << ": " << got.error().text;
    EXPECT_EQ(got.error().code, want.error().code) << label;
  }
}

}  // namespace vexo::core::doh::test
