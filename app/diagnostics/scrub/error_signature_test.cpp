/*
 * Checks normalizeErrorSignature with a table of messages and their signatures, then with texts
 * around the length limit.
 */
#include "app/diagnostics/scrub/error_signature.hpp"

#include <gtest/gtest.h>

namespace vexo::app::diagnostics {
namespace {

QString sig_text(const char* s) { return QString::fromUtf8(s); }

TEST(NormalizeErrorSignature, LikeErrorsMeetUnderOneSignature) {
  struct Row {
    const char* in;
    const char* out;
  };
  const Row rows[] = {
      {"dial tcp <host-3>:443: i/o timeout after 1500ms (os error 10060)",
       "dial tcp <host>:<n>: i/o timeout after <n> (os error 10060)"},
      {"<password-12> rejected by <server-1>", "<password> rejected by <server>"},
      {"session 123e4567-e89b-12d3-a456-426614174000 gone", "session <id> gone"},
      {"conn deadbeef1 and abcdef and 123456", "conn <id> and abcdef and <n>"},
      {"peer a1b2c3 closed", "peer <id> closed"},
      {"waited 2.5 s, then 30us, then 10 µs and 3h", "waited <n>, then <n>, then <n> and <n>"},
      // Status and error codes keep their numbers, in any letter case.
      {"HTTP 404 then Status 503, code 7, os error 2", "HTTP 404 then Status 503, code 7, os error 2"},
      {"version 1.0.8.14 line 12", "version <n> line <n>"},
      {"  spread \t out\n\nlines  ", "spread out lines"},
  };
  for (const Row& row : rows) EXPECT_EQ(normalizeErrorSignature(sig_text(row.in)), sig_text(row.out)) << row.in;
}

TEST(NormalizeErrorSignature, CutAt200WithoutHalfAPair) {
  EXPECT_EQ(normalizeErrorSignature(QString(250, u'x')), QString(200, u'x'));
  const QString emoji = sig_text("😀");
  // 199 units and the emoji's two make 201. A cut at 200 would split the pair, so the whole emoji
  // goes.
  EXPECT_EQ(normalizeErrorSignature(QString(199, u'x') + emoji), QString(199, u'x'));
  // Here the pair fills units 199 and 200, so only the "y" is lost.
  EXPECT_EQ(normalizeErrorSignature(QString(198, u'x') + emoji + sig_text("y")), QString(198, u'x') + emoji);
}

}  // namespace
}  // namespace vexo::app::diagnostics
