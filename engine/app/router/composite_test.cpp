#include "engine/app/router/composite.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log/log.hpp"
#include "engine/app/router/test_support.hpp"

namespace vexo::engine::router {
namespace {

using namespace testing;
using session::Network;

TEST(CompositeRule, AndMatchesOnlyUdpToTheName) {
  auto rule = build("AND,((DOMAIN,a.test),(NETWORK,UDP)),P");
  EXPECT_EQ(rule->kind_name(), "AND");
  Session udp_a = to_name("a.test", 53, Network::Udp);
  Session tcp_a = to_name("a.test", 53, Network::Tcp);
  Session udp_b = to_name("b.test", 53, Network::Udp);
  EXPECT_TRUE(rule->matches(udp_a));
  EXPECT_FALSE(rule->matches(tcp_a));
  EXPECT_FALSE(rule->matches(udp_b));
}

TEST(CompositeRule, Evaluation) {
  struct Case {
    const char* line;
    Session session;
    bool expected;
  };
  const char* kNested = "AND,((OR,((DOMAIN,a.test),(DOMAIN,b.test))),(NETWORK,TCP)),P";
  const Case cases[] = {
      {"OR,((DOMAIN-SUFFIX,a.test),(DST-PORT,22)),P", to_name("x.a.test", 443), true},
      {"OR,((DOMAIN-SUFFIX,a.test),(DST-PORT,22)),P", to_name("b.test", 22), true},
      {"OR,((DOMAIN-SUFFIX,a.test),(DST-PORT,22)),P", to_name("b.test", 443), false},
      {"NOT,((DOMAIN,a.test)),P", to_name("a.test"), false},
      {"NOT,((DOMAIN,a.test)),P", to_name("b.test"), true},
      {"NOT,((DOMAIN,a.test)),P", to_ip("10.0.0.1"), true},
      {kNested, to_name("a.test"), true},
      {kNested, to_name("b.test"), true},
      {kNested, to_name("c.test"), false},
      {kNested, to_name("a.test", 443, Network::Udp), false},
      // The operator in any letter case, at the top and nested.
      {"and,((DOMAIN,a.test),(NETWORK,UDP)),P", to_name("a.test", 53, Network::Udp), true},
      {"Not,((or,((DOMAIN,a.test),(DOMAIN,b.test)))),P", to_name("b.test"), false},
      {"Not,((or,((DOMAIN,a.test),(DOMAIN,b.test)))),P", to_name("c.test"), true},
      // The sub-payload keeps its leading space: " a.test" is another name.
      {"AND,((DOMAIN, a.test)),P", to_name("a.test"), false},
      {"AND,((MATCH,)),P", to_ip("10.0.0.1"), true},
      // Sub-rules see the address as it stands; nothing is resolved.
      {"AND,((IP-CIDR,10.0.0.0/8)),P", to_name("ten.test"), false},
      {"AND,((IP-CIDR,10.0.0.0/8)),P", to_ip("10.2.3.4"), true},
      {" AND ,  (  (DOMAIN,a.test) , (NETWORK,TCP)  ) , P ", to_name("a.test"), true},
  };
  for (const auto& c : cases) {
    Session s = c.session;
    auto rule = build(c.line);
    EXPECT_NE(rule->kind_name(), "Match") << c.line << " fell back to REJECT";
    EXPECT_EQ(rule->matches(s), c.expected) << c.line << " / " << session::session_display(c.session);
  }
  Session resolved = to_name("ten.test");
  resolved.resolved_ip = ip("10.0.0.9");
  EXPECT_TRUE(build("AND,((IP-CIDR,10.0.0.0/8)),P")->matches(resolved));
}

TEST(CompositeExpressionParse, Errors) {
  struct Case {
    const char* op;
    const char* expression;
    const char* text;
  };
  const Case cases[] = {
      {"AND", "((DOMAIN,a.test)) x", "composite expression must be wrapped in parentheses: ((DOMAIN,a.test)) x"},
      {"AND", " DOMAIN,a.test ", "composite expression must be wrapped in parentheses:  DOMAIN,a.test "},
      {"AND", "", "composite expression must be wrapped in parentheses: "},
      {"AND", "(DOMAIN,a.test)", "expected '(' at position 0 in: DOMAIN,a.test"},
      {"AND", "( ,  x(DOMAIN,a.test))", "expected '(' at position 4 in:  ,  x(DOMAIN,a.test)"},
      // Positions count characters, not bytes.
      {"AND", "((DOMAIN,é.test)\u00a0x)", "expected '(' at position 16 in: (DOMAIN,é.test)\u00a0x"},
      {"AND", "((DOMAIN,a.test),(NETWORK,UDP)", "unbalanced parentheses in: (DOMAIN,a.test),(NETWORK,UDP"},
      {"AND", "((DOMAIN))", "no comma found in expression: (DOMAIN)"},
      {"AND", "((DOMAIN(a,b)))", "no comma found in expression: (DOMAIN(a,b))"},
      {"AND", "()", "no sub-expressions found"},
      {"AND", "( , )", "no sub-expressions found"},
      {"NOT", "((DOMAIN,a.test),(DOMAIN,b.test))", "NOT operator requires exactly one sub-expression"},
      {"XOR", "((DOMAIN,a.test))", "unknown composite operator: XOR"},
      {"AND", "((OR,(DOMAIN,a.test)))", "expected '(' at position 0 in: DOMAIN,a.test"},
      {"AND", "((domain,a.test))", "unsupported rule type: domain"},
      {"AND", "((DST-PORT,8080-8000))", "invalid port: 8080-8000"},
      {"AND", "((IP-CIDR,10.0.0.0/8,no-resolve))", "invalid IP address syntax"},
  };
  for (const auto& c : cases) {
    auto e = parse_composite_expression(c.op, c.expression, {});
    ASSERT_FALSE(e.has_value()) << c.op << " " << c.expression;
    EXPECT_EQ(e.error().text(), c.text) << c.op << " " << c.expression;
  }
  EXPECT_EQ(parse_composite_expression("AND", "((IP-CIDR,1.2.3.4))", {}).error().kind(), EngineErrorKind::IpNet);

  // An empty group list is fine for AND and OR, which then answer yes and no.
  auto and_expr = parse_composite_expression("and", "((DOMAIN,a.test))", {});
  ASSERT_TRUE(and_expr.has_value());
  EXPECT_EQ(and_expr->kind, CompositeExpression::Kind::And);
  CompositeExpression empty_and{CompositeExpression::Kind::And, nullptr, {}};
  CompositeExpression empty_or{CompositeExpression::Kind::Or, nullptr, {}};
  Session s = to_name("a.test");
  EXPECT_TRUE(evaluate_expression(empty_and, s));
  EXPECT_FALSE(evaluate_expression(empty_or, s));
}

TEST(CompositeRule, UnparsableRuleRejectsEverythingAndSaysWhy) {
  struct Case {
    const char* line;
    const char* reason;
    const char* payload;
  };
  const Case cases[] = {
      {"NOT,((DOMAIN,a.test),(DOMAIN,b.test)),P", "invalid config: NOT operator requires exactly one sub-expression",
       "((DOMAIN,a.test),(DOMAIN,b.test))"},
      {"AND,(DOMAIN,a.test),P", "invalid config: expected '(' at position 0 in: DOMAIN,a.test", "(DOMAIN,a.test)"},
      {"AND,((DOMAIN,a.test),P", "invalid config: unbalanced parentheses in: (DOMAIN,a.test", "((DOMAIN,a.test)"},
      // A sub-rule's own error shows as its own display text.
      {"AND,((IP-CIDR,10.0.0.1)),P", "invalid IP address syntax", "((IP-CIDR,10.0.0.1))"},
  };
  for (const auto& c : cases) {
    log::CaptureSink capture;
    auto rule = build(c.line);
    EXPECT_EQ(rule->kind_name(), "Match") << c.line;
    EXPECT_EQ(rule->target(), "REJECT") << c.line;
    EXPECT_EQ(rule->display(), "REJECT final") << c.line;
    Session any = to_ip("198.51.100.1", 80, Network::Udp);
    EXPECT_TRUE(rule->matches(any)) << c.line;
    std::string expected = std::string("failed to create composite rule: ") + c.reason + ", expression: " + c.payload +
                           ". Using REJECT as fallback.";
    auto events = capture.events();
    ASSERT_EQ(events.size(), 1u) << c.line;
    EXPECT_EQ(events[0].level, log::Level::Error);
    EXPECT_EQ(events[0].message, expected);
  }
}

}  // namespace
}  // namespace vexo::engine::router
