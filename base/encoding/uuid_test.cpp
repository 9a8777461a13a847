/*
 * Parses one UUID, checks its text and its end bytes, then uses it as the reference that the other
 * accepted spellings have to equal.
 */
#include "base/encoding/uuid.hpp"

#include <gtest/gtest.h>

namespace vexo::encoding {
namespace {

TEST(Uuid, Forms) {
  auto want = parse_uuid("2dd61d93-75d8-4da4-ac0e-6aece7eac365");
  // Stops the test on failure, because the next lines dereference the optional.
  ASSERT_TRUE(want.has_value());
  EXPECT_EQ(want->to_string(), "2dd61d93-75d8-4da4-ac0e-6aece7eac365");
  EXPECT_EQ(want->bytes[0], 0x2d);
  EXPECT_EQ(want->bytes[15], 0x65);
  for (std::string_view same :
       {"2DD61D93-75D8-4DA4-AC0E-6AECE7EAC365", "2dd61d9375d84da4ac0e6aece7eac365",
        "{2dd61d93-75d8-4da4-ac0e-6aece7eac365}", "urn:uuid:2dd61d93-75d8-4da4-ac0e-6aece7eac365"}) {
    EXPECT_EQ(parse_uuid(same), want) << same;
  }
  // Several entries keep the accepted length of 36 but move a hyphen, use underscores or end in a
  // newline, so positions and characters have to be checked too.
  for (std::string_view bad : {"", "2dd61d93-75d8-4da4-ac0e-6aece7eac36", "2dd61d93-75d8-4da4-ac0e-6aece7eac365a",
                               "2dd61d9375d8-4da4-ac0e-6aece7eac365-", "2dd61d93_75d8_4da4_ac0e_6aece7eac365",
                               "gdd61d93-75d8-4da4-ac0e-6aece7eac365", "{2dd61d93-75d8-4da4-ac0e-6aece7eac365",
                               " 2dd61d93-75d8-4da4-ac0e-6aece7eac365", "2dd61d93-75d8-4da4-ac0e-6aece7eac36\n"}) {
    EXPECT_FALSE(parse_uuid(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace vexo::encoding
