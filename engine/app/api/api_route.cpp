/*
 * Builds the HTTP answers of the control API and looks up path parameters by name. The JSON
 * answers, message_answer included, go through json_of, while plain_answer sets no content type.
 * Each answer is HTTP/1.1 with its payload length already set.
 */
#include "engine/app/api/api_route.hpp"

#include <nlohmann/json.hpp>

namespace vexo::engine::api {

// The pointer reaches into values, so it holds only while the RouteParams lives and stays
// unchanged.
const std::string* RouteParams::get(std::string_view name) const {
  for (const auto& [key, value] : values) {
    if (key == name) return &value;
  }
  return nullptr;
}

namespace {

template <typename Json>
HttpResponse json_of(http::status status, const Json& body) {
  HttpResponse answer{status, 11};
  answer.set(http::field::content_type, "application/json");
  answer.body() = body.dump();
  answer.prepare_payload();
  return answer;
}

}  // namespace

HttpResponse json_answer(http::status status, const nlohmann::json& body) { return json_of(status, body); }
HttpResponse json_answer(http::status status, const nlohmann::ordered_json& body) { return json_of(status, body); }

HttpResponse message_answer(http::status status, std::string_view message) {
  nlohmann::ordered_json body;
  body["message"] = std::string(message);
  return json_of(status, body);
}

HttpResponse plain_answer(http::status status, std::string body) {
  HttpResponse answer{status, 11};
  answer.body() = std::move(body);
  answer.prepare_payload();
  return answer;
}

}  // namespace vexo::engine::api
