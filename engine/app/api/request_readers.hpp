#pragma once
// The readers of a request's JSON body and query string, and the plain-text
// refusals they answer with. The server has already turned any declared
// content type other than JSON into "application/json", so a body without
// that type came without one. Refusal texts never quote the body: a body may
// carry a whole configuration with its secret.

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/app/api/api_route.hpp"

namespace vexo::engine::api {

// `status` with `text` as a plain-text body.
HttpResponse text_answer(http::status status, std::string_view text);

// The body as JSON: 415 without the content type "application/json", 400
// when the body is not JSON.
std::expected<nlohmann::json, HttpResponse> read_json_body(const HttpRequest& request);

// The refusal of a JSON body whose members have the wrong types (422);
// `problem` names the member.
HttpResponse wrong_body_members(std::string_view problem);

// The query string's pairs, percent-decoded ("+" as a space), in order; a
// parameter without "=" has an empty value.
std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view query);

// The refusal of a query string that does not read into its record (400).
HttpResponse bad_query(std::string_view problem);

// An optional boolean query parameter: "true" or "false"; none when absent.
// Refuses any other value, and the parameter given twice.
std::expected<std::optional<bool>, HttpResponse> read_query_flag(std::string_view query, std::string_view name);

}  // namespace vexo::engine::api
