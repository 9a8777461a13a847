/*
 * Checks that splice puts arguments in by position, without scanning them again, and leaves the
 * text around them unchanged.
 */
#include "app/texts/splice.hpp"

#include <gtest/gtest.h>

#include "app/texts/languages.hpp"

namespace vexo::app::texts::detail {
namespace {

TEST(Splice, ArgumentsAreInsertedAsGiven) {
  const QString name = QStringLiteral("{a} %s %1 {b}");
  const QString path = QStringLiteral("/tmp/{c}");
  // The {a} and {b} inside name both have matching arguments, so a second pass over the output
  // would replace them.
  EXPECT_EQ(splice("{b}: \"{a}\"", {name, path}), QStringLiteral("/tmp/{c}: \"{a} %s %1 {b}\""));
  EXPECT_EQ(splice("{a}", {QString()}), QString());
  EXPECT_EQ(splice("no arguments", {}), QStringLiteral("no arguments"));
}

TEST(Splice, IntegersArePlainDecimal) {
  const std::int64_t big = 1234567;
  const std::int64_t negative = -42;
  // The lowest value has no positive counterpart in 64 bits, so formatting by negating first would
  // overflow.
  const std::int64_t low = INT64_MIN;
  EXPECT_EQ(splice("{a}|{b}|{c}", {big, negative, low}), QStringLiteral("1234567|-42|-9223372036854775808"));
}

TEST(Splice, KeepsUtf8AroundArguments) {
  const QString name = QStringLiteral("Сервер");
  EXPECT_EQ(splice("Дубликат: «{a}» · ok", {name}), QString::fromUtf8("Дубликат: «Сервер» · ok"));
}

}  // namespace
}  // namespace vexo::app::texts::detail
