#pragma once
// The control API's request front: the route table's matcher (exact paths,
// "{param}" for one percent-decoded segment), the query readers, the bearer
// secret check, the JSON content-type rewrite and the target as the
// request trace may show it. Pure functions over a request head, so the
// fuzz target drives them without a socket.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/app/api/api_route.hpp"

namespace vexo::engine::api {

// "%XX" sequences decoded (either letter case); a '%' without two hex
// digits stays as it is. In a query ('form' true) '+' is a space.
std::string percent_decode(std::string_view text, bool form = false);

// The target split at the first '?': the path and the query without '?'.
struct SplitTarget {
  std::string_view path;
  std::string_view query;
};
SplitTarget split_target(std::string_view target);

// The decoded values of every `name` parameter of a query ("a=1&b=2"), in
// order; a parameter without '=' has the value "".
std::vector<std::string> query_values(std::string_view query, std::string_view name);

struct RouteMatch {
  const Route* route = nullptr;
  RouteParams params;
  // False when the path matched but the route has no such method.
  bool method_allowed = false;
};

class Router {
 public:
  explicit Router(std::vector<Route> routes);
  // The route whose pattern matches `path` (the first one whose method
  // also fits, else the first by path alone); none when no pattern
  // matches.
  std::optional<RouteMatch> match(http::verb method, std::string_view path) const;
  const std::vector<Route>& routes() const { return routes_; }

 private:
  std::vector<Route> routes_;
};

// Whether the request carries the secret: on a request with the header
// "upgrade" exactly "websocket", one "token" query parameter equal to it;
// otherwise (or failing that) the header "authorization" of visible ASCII
// and tabs, exactly "Bearer " and the secret. Compared in a time that
// tells nothing of the secret, its length included. An empty secret admits
// nobody.
bool check_bearer_secret(const HttpRequest& request, std::string_view query, std::string_view secret);

// A "content-type" other than exactly "application/json" becomes that; a
// request without one is left alone.
void fix_json_content_type(HttpRequest& request);

// The target with the value of every "token" query parameter written "***".
std::string redacted_target(std::string_view target);

}  // namespace vexo::engine::api
