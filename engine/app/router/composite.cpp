#include "engine/app/router/composite.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/log/log.hpp"
#include "engine/app/router/rule_text.hpp"

namespace vexo::engine::router {

namespace {

constexpr log::Logger kLog("vexo_wg_core::router");

EngineError invalid(std::string text) { return EngineError::InvalidConfig(std::move(text)); }

enum class Operator : std::uint8_t { And, Or, Not };

std::optional<Operator> operator_of(std::string_view kind) {
  if (ascii_iequals(kind, "AND")) return Operator::And;
  if (ascii_iequals(kind, "OR")) return Operator::Or;
  if (ascii_iequals(kind, "NOT")) return Operator::Not;
  return std::nullopt;
}

// The position of the ")" that closes the "(" at `open`, or npos.
std::size_t closing_paren(std::string_view text, std::size_t open) {
  int depth = 0;
  for (std::size_t i = open; i < text.size(); ++i) {
    if (text[i] == '(') {
      ++depth;
    } else if (text[i] == ')') {
      if (--depth == 0) return i;
    }
  }
  return std::string_view::npos;
}

std::expected<CompositeExpression, EngineError> parse_group(std::string_view group, const MatcherContext& context) {
  std::string_view inner = group.substr(1, group.size() - 2);
  std::size_t comma = std::string_view::npos;
  int depth = 0;
  for (std::size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] == '(') {
      ++depth;
    } else if (inner[i] == ')') {
      --depth;
    } else if (inner[i] == ',' && depth == 0) {
      comma = i;
      break;
    }
  }
  if (comma == std::string_view::npos) {
    return std::unexpected(invalid(fmt::format("no comma found in expression: {}", group)));
  }
  std::string_view kind = trim_white_space(inner.substr(0, comma));
  std::string_view payload = inner.substr(comma + 1);
  if (is_composite_operator(kind)) return parse_composite_expression(kind, payload, context);
  auto parsed = config::parse_rule(kind, payload, "", {});
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  auto rule = make_rule_matcher(*parsed, context);
  if (!rule) return std::unexpected(std::move(rule.error()));
  CompositeExpression leaf;
  leaf.kind = CompositeExpression::Kind::Rule;
  leaf.rule = std::move(*rule);
  return leaf;
}

bool reads_process(const CompositeExpression& expression) {
  if (expression.kind == CompositeExpression::Kind::Rule) return expression.rule && expression.rule->needs_process();
  return std::any_of(expression.members.begin(), expression.members.end(), reads_process);
}

class CompositeRule final : public RoutingRule {
 public:
  CompositeRule(std::string kind, std::string payload, std::string target, CompositeExpression expression)
      : kind_(std::move(kind)),
        payload_(std::move(payload)),
        target_(std::move(target)),
        expression_(std::move(expression)) {}

  std::string display() const override { return fmt::format("{} {} {}", target_, ascii_lower(kind_), payload_); }
  bool matches(Session& session) const override { return evaluate_expression(expression_, session); }
  // A process rule inside needs its answer filled by the router as much
  // as a top-level one: a blocking lookup is never run by the matcher.
  bool needs_process() const override { return reads_process(expression_); }
  std::string_view target() const override { return target_; }
  std::string payload() const override { return payload_; }
  std::string_view kind_name() const override { return kind_; }

 private:
  std::string kind_;
  std::string payload_;
  std::string target_;
  CompositeExpression expression_;
};

}  // namespace

bool is_composite_operator(std::string_view kind) { return operator_of(kind).has_value(); }

std::expected<CompositeExpression, EngineError> parse_composite_expression(std::string_view op,
                                                                           std::string_view expression,
                                                                           const MatcherContext& context) {
  std::string_view trimmed = trim_white_space(expression);
  if (trimmed.size() < 2 || trimmed.front() != '(' || trimmed.back() != ')') {
    return std::unexpected(invalid(fmt::format("composite expression must be wrapped in parentheses: {}", expression)));
  }
  std::string_view inner = trimmed.substr(1, trimmed.size() - 2);

  std::vector<CompositeExpression> members;
  std::size_t j = 0;      // bytes
  std::size_t chars = 0;  // the same position in characters, for the message
  while (j < inner.size()) {
    if (std::size_t space = white_space_length(inner.substr(j))) {
      j += space;
      ++chars;
      continue;
    }
    if (inner[j] == ',') {
      ++j;
      ++chars;
      continue;
    }
    if (inner[j] != '(') {
      return std::unexpected(invalid(fmt::format("expected '(' at position {} in: {}", chars, inner)));
    }
    std::size_t close = closing_paren(inner, j);
    if (close == std::string_view::npos) {
      return std::unexpected(invalid(fmt::format("unbalanced parentheses in: {}", inner)));
    }
    std::string_view group = inner.substr(j, close - j + 1);
    auto member = parse_group(group, context);
    if (!member) return std::unexpected(std::move(member.error()));
    members.push_back(std::move(*member));
    chars += utf8_length(group);
    j = close + 1;
  }
  if (members.empty()) return std::unexpected(invalid("no sub-expressions found"));

  CompositeExpression out;
  auto kind = operator_of(op);
  if (!kind) return std::unexpected(invalid(fmt::format("unknown composite operator: {}", op)));
  switch (*kind) {
    case Operator::And:
      out.kind = CompositeExpression::Kind::And;
      break;
    case Operator::Or:
      out.kind = CompositeExpression::Kind::Or;
      break;
    case Operator::Not:
      if (members.size() != 1) return std::unexpected(invalid("NOT operator requires exactly one sub-expression"));
      out.kind = CompositeExpression::Kind::Not;
      break;
  }
  out.members = std::move(members);
  return out;
}

bool evaluate_expression(const CompositeExpression& expression, Session& session) {
  switch (expression.kind) {
    case CompositeExpression::Kind::Rule:
      return expression.rule->matches(session);
    case CompositeExpression::Kind::And:
      return std::all_of(expression.members.begin(), expression.members.end(),
                         [&](const CompositeExpression& m) { return evaluate_expression(m, session); });
    case CompositeExpression::Kind::Or:
      return std::any_of(expression.members.begin(), expression.members.end(),
                         [&](const CompositeExpression& m) { return evaluate_expression(m, session); });
    case CompositeExpression::Kind::Not:
      return !evaluate_expression(expression.members.front(), session);
  }
  return false;
}

RoutingRulePtr make_composite_rule(std::string_view kind, std::string_view payload, std::string_view target,
                                   const MatcherContext& context) {
  auto expression = parse_composite_expression(kind, payload, context);
  if (!expression) {
    kLog.error(fmt::format("failed to create composite rule: {}, expression: {}. Using REJECT as fallback.",
                           expression.error().display(), payload));
    return make_match_rule("REJECT");
  }
  return std::make_unique<CompositeRule>(std::string(kind), std::string(payload), std::string(target),
                                         std::move(*expression));
}

}  // namespace vexo::engine::router
