#pragma once
// Composite rules: AND, OR and NOT over sub-rules written in parentheses,
// e.g. AND,((DOMAIN,a.test),(NETWORK,UDP)),P. The operator is recognised
// in any letter case, as the rule-line reader does when it detects a
// composite line.

#include <expected>
#include <string_view>
#include <vector>

#include "engine/app/router/routing_rule.hpp"
#include "engine/session/engine_error.hpp"

namespace vexo::engine::router {

struct CompositeExpression {
  enum class Kind : std::uint8_t { Rule, And, Or, Not };
  Kind kind = Kind::And;
  RoutingRulePtr rule;                       // Rule
  std::vector<CompositeExpression> members;  // And, Or; exactly one for Not
};

// Parses the payload of a composite rule. Sub-rules are read with
// parse_rule (no target, no options) and built with make_rule_matcher in
// `context`. Fails (InvalidConfig unless a sub-rule's own error says
// otherwise) with "composite expression must be wrapped in parentheses: E",
// "expected '(' at position J in: I", "unbalanced parentheses in: I",
// "no comma found in expression: S", "no sub-expressions found", "NOT
// operator requires exactly one sub-expression" or "unknown composite
// operator: O".
std::expected<CompositeExpression, EngineError> parse_composite_expression(std::string_view op,
                                                                           std::string_view expression,
                                                                           const MatcherContext& context);

// And: all members in order (true when empty); Or: any member in order
// (false when empty); Not: the opposite of its member.
bool evaluate_expression(const CompositeExpression& expression, Session& session);

// The composite rule of `kind` (as written), or, when its payload does not
// parse, the logged REJECT catch-all.
RoutingRulePtr make_composite_rule(std::string_view kind, std::string_view payload, std::string_view target,
                                   const MatcherContext& context);

// Whether `kind` names AND, OR or NOT, in any letter case.
bool is_composite_operator(std::string_view kind);

}  // namespace vexo::engine::router
