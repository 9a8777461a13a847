#pragma once
// Connection shapes of saved tunnels: which protocol, transport and TLS
// camouflage a configuration uses, never its addresses or keys. Problem
// reports and error samples carry the ReportShape, the local statistics the
// ShapeSummary.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/bridge/future.hpp"
#include "app/bridge/types_settings.hpp"
#include "app/tunnels/store/zavira_entry.hpp"

namespace vexo::app::bridge {
class CoreApi;
}

namespace vexo::app::tunnels {

struct ReportShape {
  std::optional<std::string> protocol;
  std::optional<std::string> transport{};
  std::optional<std::string> tlsMode{};
  std::optional<std::string> fingerprint{};
  std::optional<std::string> flow{};
  std::optional<std::string> alpn{};
  bool operator==(const ReportShape&) const = default;
};

// Four texts, an absent part empty; equal when the four texts are.
struct ShapeSummary {
  std::string protocol;
  std::string transport;
  std::string tlsMode;
  std::string fingerprint;
  bool operator==(const ShapeSummary&) const = default;
};

// The core's answer as a report shape; none when it names no protocol.
std::optional<ReportShape> reportShapeOf(const bridge::ConnectionShape& shape);
ShapeSummary shapeSummaryOf(const ReportShape& shape);
// The shape every automatic entry has: protocol "auto", the rest empty.
ShapeSummary automaticShape();

// The "shape" object of a report: six keys in order, each a string or null.
nlohmann::ordered_json connectionShapeToJson(const ReportShape& shape);

// The automatic shape for an automatic entry; none for any other or none.
std::optional<ShapeSummary> autoEntryShape(const ZaviraEntry* entry);

// The report shape of a configuration text through the core's
// extract_connection_shape; none for a blank text (the core is not asked)
// or when the core finds no protocol.
bridge::Future<std::optional<ReportShape>> extractReportShape(const bridge::CoreApi& core, std::string text);

// What the shape of a tunnel id is built from. The member-text lookup is the
// automatic group model's (it lives above the store), bound at start-up.
struct TunnelShapeSources {
  std::function<bridge::Future<std::vector<ZaviraEntry>>()> readEntries;
  std::function<bridge::Future<std::optional<std::string>>(std::string id)> readContent;
  std::function<std::optional<std::string>(const std::string& key)> memberTextByKey;
};

// The summary of a saved tunnel id: the automatic shape of an automatic
// entry (no text read); else the shape of its stored text, or of the text
// of the automatic group member of that key; none without a text or shape.
bridge::Future<std::optional<ShapeSummary>> shapeOfTunnelId(const TunnelShapeSources& sources,
                                                            const bridge::CoreApi& core, std::string id);

}  // namespace vexo::app::tunnels
