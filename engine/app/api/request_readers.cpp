#include "engine/app/api/request_readers.hpp"

#include <fmt/format.h>

#include "base/encoding/text.hpp"
#include "engine/app/api/api_router.hpp"

namespace vexo::engine::api {

namespace {

bool is_json_type(std::string_view value) {
  value = value.substr(0, value.find(';'));
  return encoding::ascii_iequals(encoding::trim_white_space(value), "application/json");
}

}  // namespace

HttpResponse text_answer(http::status status, std::string_view text) {
  HttpResponse answer{status, 11};
  answer.set(http::field::content_type, "text/plain; charset=utf-8");
  answer.body() = std::string(text);
  answer.prepare_payload();
  return answer;
}

std::expected<nlohmann::json, HttpResponse> read_json_body(const HttpRequest& request) {
  auto type = request.find(http::field::content_type);
  if (type == request.end() || !is_json_type(type->value())) {
    return std::unexpected(
        text_answer(http::status::unsupported_media_type, "Expected request with `Content-Type: application/json`"));
  }
  try {
    return nlohmann::json::parse(request.body());
  } catch (const nlohmann::json::parse_error& e) {
    // The library's own message quotes the bytes it read last.
    return std::unexpected(
        text_answer(http::status::bad_request,
                    fmt::format("Failed to parse the request body as JSON: syntax error at byte {}", e.byte)));
  }
}

HttpResponse wrong_body_members(std::string_view problem) {
  return text_answer(http::status::unprocessable_entity,
                     fmt::format("Failed to deserialize the JSON body into the target type: {}", problem));
}

std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    const auto end = query.find('&');
    const std::string_view part = query.substr(0, end);
    query = end == std::string_view::npos ? std::string_view{} : query.substr(end + 1);
    if (part.empty()) continue;
    const auto eq = part.find('=');
    out.emplace_back(percent_decode(part.substr(0, eq), true),
                     eq == std::string_view::npos ? std::string{} : percent_decode(part.substr(eq + 1), true));
  }
  return out;
}

HttpResponse bad_query(std::string_view problem) {
  return text_answer(http::status::bad_request, fmt::format("Failed to deserialize query string: {}", problem));
}

std::expected<std::optional<bool>, HttpResponse> read_query_flag(std::string_view query, std::string_view name) {
  std::optional<bool> flag;
  for (const auto& [key, value] : query_pairs(query)) {
    if (key != name) continue;
    if (flag) return std::unexpected(bad_query(fmt::format("duplicate field `{}`", name)));
    if (value == "true") {
      flag = true;
    } else if (value == "false") {
      flag = false;
    } else {
      return std::unexpected(bad_query(fmt::format("`{}`: expected `true` or `false`", name)));
    }
  }
  return flag;
}

}  // namespace vexo::engine::api
