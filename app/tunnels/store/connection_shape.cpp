/*
 * Turns the core's description of a connection into a report shape, and that into a short summary
 * or a JSON object. shapeOfTunnelId joins the parts: it looks the id up among the entries, answers
 * for an automatic one at once, and otherwise finds a text, has the core analyse it and sums up
 * the result. A stage that yields nothing ends the chain with no shape.
 */
#include "app/tunnels/store/connection_shape.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include <QString>

#include "app/bridge/core_api.hpp"

namespace vexo::app::tunnels {

std::optional<ReportShape> reportShapeOf(const bridge::ConnectionShape& shape) {
  if (!shape.protocol) return std::nullopt;
  return ReportShape{shape.protocol, shape.transport, shape.security, shape.client_fingerprint, shape.flow, shape.alpn};
}

ShapeSummary shapeSummaryOf(const ReportShape& shape) {
  return ShapeSummary{shape.protocol.value_or(""), shape.transport.value_or(""), shape.tlsMode.value_or(""),
                      shape.fingerprint.value_or("")};
}

ShapeSummary automaticShape() { return ShapeSummary{"auto", "", "", ""}; }

nlohmann::ordered_json connectionShapeToJson(const ReportShape& shape) {
  // An absent part becomes null instead of being left out, so the object has the same keys
  // whatever the shape holds.
  auto part = [](const std::optional<std::string>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
  };
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["protocol"] = part(shape.protocol);
  o["transport"] = part(shape.transport);
  o["tlsMode"] = part(shape.tlsMode);
  o["fingerprint"] = part(shape.fingerprint);
  o["flow"] = part(shape.flow);
  o["alpn"] = part(shape.alpn);
  return o;
}

std::optional<ShapeSummary> autoEntryShape(const ZaviraEntry* entry) {
  if (entry == nullptr || !isAutoEntry(*entry)) return std::nullopt;
  return automaticShape();
}

bridge::Future<std::optional<ReportShape>> extractReportShape(const bridge::CoreApi& core, std::string text) {
  // The trimmed copy serves this test alone; the core gets the text with its blanks.
  if (QString::fromStdString(text).trimmed().isEmpty()) co_return std::nullopt;
  auto asking = core.extractConnectionShape(text);
  const bridge::ConnectionShape shape = co_await asking;
  co_return reportShapeOf(shape);
}

// The core stays a reference across the waits, so it must live until the coroutine has finished.
bridge::Future<std::optional<ShapeSummary>> shapeOfTunnelId(const TunnelShapeSources& sources,
                                                            const bridge::CoreApi& core, std::string id) {
  // Copied: the coroutine outlives the caller's arguments.
  const TunnelShapeSources own = sources;
  auto listing = own.readEntries();
  const std::vector<ZaviraEntry> entries = co_await listing;
  const auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return entryId(e) == id; });
  if (it != entries.end()) {
    // An entry of another kind goes on to the text lookup, and so does an id that no entry has,
    // since it may be a group member's key.
    if (auto shape = autoEntryShape(&*it)) co_return shape;
  }
  auto reading = own.readContent(id);
  std::optional<std::string> text = co_await reading;
  // A blank stored text still counts as found, so the member lookup is not tried for it. The
  // lookup may be unbound, which is the same as finding nothing.
  if (!text && own.memberTextByKey) text = own.memberTextByKey(id);
  if (!text) co_return std::nullopt;
  auto shaping = extractReportShape(core, std::move(*text));
  const std::optional<ReportShape> shape = co_await shaping;
  if (!shape) co_return std::nullopt;
  co_return shapeSummaryOf(*shape);
}

}  // namespace vexo::app::tunnels
