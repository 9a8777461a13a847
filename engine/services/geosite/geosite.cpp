/*
 * Turns geosite bytes into category data along two separate paths. The full decode recurses from
 * list to entry to Domain to Attribute, with one shared field walker and a callback for each
 * message; it builds every record and wraps an error on its way out. The scans stay at the wire
 * level, report failure without a reason and keep at most names. They run over a span or a stream
 * through the same templates, with nested limits marking where a record ends. The lookup class
 * then takes a decoded list apart into a map that is filled once and only read after that.
 */
#include "engine/services/geosite/geosite.hpp"

#include <fmt/format.h>

#include "base/encoding/text.hpp"
#include "base/encoding/utf8.hpp"
#include "engine/services/geosite/proto_wire.hpp"

namespace vexo::engine::geosite {
namespace {

using wire::SpanSource;
using Bytes = std::span<const std::uint8_t>;
using Result = std::expected<void, std::string>;

// Messages and groups nested deeper than this are refused.
constexpr int kMaxDepth = 100;

// std::unexpected converts to a std::expected of any value type, so one helper serves functions
// that return a Tag, a number, a span or nothing.
std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// Whatever is not Truncated gets the second text, so a tenth byte with too many bits is also
// reported as "varint over 10 bytes".
std::string varint_fault(wire::VarintError why) {
  return why == wire::VarintError::Truncated ? "truncated varint" : "varint over 10 bytes";
}

struct Tag {
  std::uint32_t field = 0;
  std::uint32_t wire_type = 0;
};

// The low three bits are the wire type and the rest is the field number: a tag of 10 gives field
// 1, wire type 2.
std::expected<Tag, std::string> read_tag(SpanSource& in) {
  wire::VarintError why{};
  auto v = wire::read_varint(in, &why);
  if (!v) return fail(varint_fault(why));
  // This must come before the narrowing casts. Without it (1 << 35) + 10 would shift down to (1 <<
  // 32) + 1, lose its top bit in the cast and pass for field 1.
  if (v->value > 0xffffffffu) return fail("tag over 32 bits");
  Tag tag{static_cast<std::uint32_t>(v->value >> 3), static_cast<std::uint32_t>(v->value & 7)};
  if (tag.field == 0) return fail("field number 0");
  return tag;
}

std::expected<std::uint64_t, std::string> read_number(SpanSource& in) {
  wire::VarintError why{};
  auto v = wire::read_varint(in, &why);
  if (!v) return fail(varint_fault(why));
  return v->value;
}

// The result is a span, not a copy, so the input bytes must outlive it. The nested decoders rely
// on this to walk a record in place, and a record cannot read beyond its own span.
std::expected<Bytes, std::string> read_length_delimited(SpanSource& in) {
  auto len = read_number(in);
  if (!len) return fail(len.error());
  Bytes out;
  if (!in.take(*len, out)) return fail(fmt::format("length {} past the end of the data", *len));
  return out;
}

// `out` is assigned only after the length and the UTF-8 check have passed. The assignment replaces
// the text, so when a string field is repeated the last one counts.
Result read_string(SpanSource& in, std::string& out) {
  auto bytes = read_length_delimited(in);
  if (!bytes) return fail(bytes.error());
  if (!encoding::is_valid_utf8(*bytes)) return fail("invalid UTF-8");
  out.assign(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  return {};
}

// An unknown field's payload after its tag; a group up to its matching end.
Result skip_unknown(SpanSource& in, Tag tag, int depth) {
  // Each case must consume exactly the payload, because the caller reads the next tag right after
  // it.
  switch (tag.wire_type) {
    case 0:
      if (auto v = read_number(in); !v) return fail(v.error());
      return {};
    case 1:
      if (!in.skip(8)) return fail("truncated 64-bit field");
      return {};
    case 2:
      if (auto v = read_length_delimited(in); !v) return fail(v.error());
      return {};
    case 5:
      if (!in.skip(4)) return fail("truncated 32-bit field");
      return {};
    case 3: {
      // A group counts as one level below whatever holds it. At list level, where depth is 1, 99
      // nested groups pass and the 100th is refused, which also bounds the recursion.
      if (depth + 1 > kMaxDepth) return fail(fmt::format("nesting over {} levels", kMaxDepth));
      while (in.remaining() > 0) {
        auto inner = read_tag(in);
        if (!inner) return fail(inner.error());
        // The end tag has to be caught here, before the recursive call, which would refuse wire
        // type 4 as an end without a start.
        if (inner->wire_type == 4) {
          if (inner->field != tag.field) {
            return fail(fmt::format("end of group {} inside group {}", inner->field, tag.field));
          }
          return {};
        }
        if (auto skipped = skip_unknown(in, *inner, depth + 1); !skipped) return skipped;
      }
      // Reached when the bytes run out first. A group carries no length, so only its end tag can
      // close it.
      return fail(fmt::format("group {} has no end", tag.field));
    }
    case 4:
      return fail(fmt::format("end of group {} without its start", tag.field));
    default:
      return fail(fmt::format("invalid wire type {}", tag.wire_type));
  }
}

// Each level puts its own place in front while the error returns, so the outermost message comes
// first: "Attribute.key: invalid UTF-8" becomes "Domain.attribute: Attribute.key: invalid UTF-8"
// one level up.
std::unexpected<std::string> in_field(std::string_view message, std::string_view field, const std::string& inner) {
  return fail(fmt::format("{}.{}: {}", message, field, inner));
}

std::unexpected<std::string> wrong_type(std::string_view message, std::string_view field, Tag tag) {
  return in_field(message, field, fmt::format("wrong wire type {}", tag.wire_type));
}

// Walks the fields of one message; `known` reads a field it knows and
// answers false for one to skip.
template <class Known>
Result walk_message(Bytes bytes, int depth, Known&& known) {
  // The list enters at depth 1, an entry at 2, a Domain at 3 and an Attribute at 4, so in these
  // decoders it is skipped groups that can reach the limit.
  if (depth > kMaxDepth) return fail(fmt::format("nesting over {} levels", kMaxDepth));
  SpanSource in(bytes);
  while (in.remaining() > 0) {
    auto tag = read_tag(in);
    if (!tag) return fail(tag.error());
    // When `known` answers true it must have read the whole payload, and when it answers false it
    // must have read none of it, since skip_unknown starts right behind the tag.
    auto handled = known(in, *tag);
    if (!handled) return fail(handled.error());
    if (!*handled) {
      if (auto skipped = skip_unknown(in, *tag, depth); !skipped) return skipped;
    }
  }
  return {};
}

// A key that is absent stays empty, and a value that is absent leaves typed_value at monostate.
std::expected<Attribute, std::string> decode_attribute(Bytes bytes, int depth) {
  Attribute a;
  auto walked = walk_message(bytes, depth, [&](SpanSource& in, Tag tag) -> std::expected<bool, std::string> {
    switch (tag.field) {
      case 1:
        if (tag.wire_type != 2) return wrong_type("Attribute", "key", tag);
        if (auto r = read_string(in, a.key); !r) return in_field("Attribute", "key", r.error());
        return true;
      case 2:
      case 3: {
        if (tag.wire_type != 0) return wrong_type("Attribute", "typed_value", tag);
        auto v = read_number(in);
        if (!v) return in_field("Attribute", "typed_value", v.error());
        if (tag.field == 2) {
          a.typed_value = *v != 0;
        } else {
          // The varint holds the two's complement bits of the number, so 18446744073709551613
          // becomes -3.
          a.typed_value = static_cast<std::int64_t>(*v);
        }
        return true;
      }
      default:
        return false;
    }
  });
  if (!walked) return fail(walked.error());
  return a;
}

// Absent fields keep their defaults: a record without field 1 has type 0. The number is not
// checked against the known types.
std::expected<Domain, std::string> decode_domain(Bytes bytes, int depth) {
  Domain d;
  auto walked = walk_message(bytes, depth, [&](SpanSource& in, Tag tag) -> std::expected<bool, std::string> {
    switch (tag.field) {
      case 1: {
        if (tag.wire_type != 0) return wrong_type("Domain", "type", tag);
        auto v = read_number(in);
        if (!v) return in_field("Domain", "type", v.error());
        // An enumeration is 32 bits; the wire may carry it sign-extended.
        d.type = static_cast<std::int32_t>(static_cast<std::uint32_t>(*v));
        return true;
      }
      case 2:
        if (tag.wire_type != 2) return wrong_type("Domain", "value", tag);
        if (auto r = read_string(in, d.value); !r) return in_field("Domain", "value", r.error());
        return true;
      case 3: {
        if (tag.wire_type != 2) return wrong_type("Domain", "attribute", tag);
        auto body = read_length_delimited(in);
        if (!body) return in_field("Domain", "attribute", body.error());
        // The attribute is decoded from its own span, one level deeper, and appended only once it
        // is complete, so attributes keep their file order.
        auto a = decode_attribute(*body, depth + 1);
        if (!a) return in_field("Domain", "attribute", a.error());
        d.attribute.push_back(std::move(*a));
        return true;
      }
      default:
        return false;
    }
  });
  if (!walked) return fail(walked.error());
  return d;
}

// If the country code is repeated the last one counts, whereas read_geosite_entry_code keeps the
// first.
std::expected<GeoSite, std::string> decode_site(Bytes bytes, int depth) {
  GeoSite site;
  auto walked = walk_message(bytes, depth, [&](SpanSource& in, Tag tag) -> std::expected<bool, std::string> {
    switch (tag.field) {
      case 1:
        if (tag.wire_type != 2) return wrong_type("GeoSite", "country_code", tag);
        if (auto r = read_string(in, site.country_code); !r) return in_field("GeoSite", "country_code", r.error());
        return true;
      case 2: {
        if (tag.wire_type != 2) return wrong_type("GeoSite", "domain", tag);
        auto body = read_length_delimited(in);
        if (!body) return in_field("GeoSite", "domain", body.error());
        auto d = decode_domain(*body, depth + 1);
        if (!d) return in_field("GeoSite", "domain", d.error());
        site.domain.push_back(std::move(*d));
        return true;
      }
      default:
        return false;
    }
  });
  if (!walked) return fail(walked.error());
  return site;
}

// ---- the category scan: wire level only, names kept

template <class Source>
std::optional<Tag> scan_tag(Source& in) {
  // Unlike read_tag this lets field number 0 through, so each caller tests for it.
  auto v = wire::read_varint(in);
  if (!v || v->value > 0xffffffffu) return std::nullopt;
  return Tag{static_cast<std::uint32_t>(v->value >> 3), static_cast<std::uint32_t>(v->value & 7)};
}

// One Domain record: field 1 must be a varint, field 0 is refused.
template <class Source>
bool scan_domain(Source& in) {
  // Only field 1 has its wire type checked; the other fields need no more than to be skippable, so
  // the domain's text is not tested for UTF-8 here.
  while (in.left() > 0) {
    auto tag = scan_tag(in);
    if (!tag || tag->field == 0) return false;
    if (tag->field == 1 && tag->wire_type != 0) return false;
    if (!wire::skip_field(in, tag->wire_type)) return false;
  }
  return true;
}

}  // namespace

// Empty input is a valid, empty list. The list is local until the end, so an error in a late entry
// drops the entries decoded before it.
std::expected<GeoSiteList, std::string> geosite_list_decode(std::span<const std::uint8_t> bytes) {
  GeoSiteList list;
  auto walked = walk_message(bytes, 1, [&](SpanSource& in, Tag tag) -> std::expected<bool, std::string> {
    if (tag.field != 1) return false;
    if (tag.wire_type != 2) return wrong_type("GeoSiteList", "entry", tag);
    auto body = read_length_delimited(in);
    if (!body) return in_field("GeoSiteList", "entry", body.error());
    // The 2 is one more than the depth given to walk_message above; the two have to change
    // together.
    auto site = decode_site(*body, 2);
    if (!site) return in_field("GeoSiteList", "entry", site.error());
    list.entry.push_back(std::move(*site));
    return true;
  });
  if (!walked) return fail(walked.error());
  return list;
}

namespace {

// One category entry of `length` bytes at the wire level: its name (empty
// when absent), each Domain checked but not kept.
template <class Source>
std::optional<std::string> read_geosite_entry(Source& outer, std::uint64_t length) {
  // Reading through the limit also advances `outer`, so on success the caller stands at the next
  // entry. left() counts down to the end of this entry, not of the file.
  wire::Limited<Source> in(outer, length);
  std::string name;
  while (in.left() > 0) {
    auto tag = scan_tag(in);
    if (!tag || tag->field == 0) return std::nullopt;
    if (tag->field == 1 || tag->field == 2) {
      if (tag->wire_type != 2) return std::nullopt;
      auto len = wire::read_varint(in);
      // Tested before the nested limit is made; otherwise a Domain could claim bytes that belong
      // to the next entry.
      if (!len || len->value > in.left()) return std::nullopt;
      if (tag->field == 1) {
        // The cap is tested first, so a huge claimed length is refused before the name is read
        // into memory.
        if (len->value > kMaxCategoryName || !in.read(len->value, name) || !encoding::is_valid_utf8(name)) {
          return std::nullopt;
        }
      } else {
        wire::Limited<decltype(in)> domain(in, len->value);
        if (!scan_domain(domain)) return std::nullopt;
      }
    } else if (!wire::skip_field(in, tag->wire_type)) {
      return std::nullopt;
    }
  }
  return name;
}

template <class Source>
std::optional<std::set<std::string>> scan_categories(Source& source, std::uint64_t length) {
  wire::Limited<Source> in(source, length);
  std::set<std::string> names;
  while (in.left() > 0) {
    auto tag = scan_tag(in);
    if (!tag || tag->field == 0) return std::nullopt;
    if (tag->field != 1) {
      if (!wire::skip_field(in, tag->wire_type)) return std::nullopt;
      continue;
    }
    if (tag->wire_type != 2) return std::nullopt;
    auto len = wire::read_varint(in);
    if (!len || len->value > in.left()) return std::nullopt;
    // An entry without a name gives an empty string, which is kept as a category of its own, just
    // as the decoder leaves country_code empty.
    auto name = read_geosite_entry(in, len->value);
    if (!name) return std::nullopt;
    names.insert(encoding::ascii_lower(*name));
    // The set counts distinct lower-cased names, so "CN" and "cn" take one place. Exactly
    // kMaxCategories names pass; the next new one ends the scan.
    if (names.size() > kMaxCategories) return std::nullopt;
  }
  return names;
}

}  // namespace

namespace {

// One Domain record within its length: field 1 a varint, field 0 refused.
template <class Source>
bool entry_code_domain_ok(Source& domain) {
  // The field number is compared in 64 bits, before any narrowing, so a large key cannot pass for
  // field 0 or 1. Keys over 32 bits are not refused here, as they are in scan_tag.
  while (domain.left() > 0) {
    auto key = wire::read_varint(domain);
    if (!key || (key->value >> 3) == 0) return false;
    const auto type = static_cast<std::uint32_t>(key->value & 7);
    if ((key->value >> 3) == 1 && type != 0) return false;
    if (!wire::skip_field(domain, type)) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> read_geosite_entry_code(std::istream& stream, std::uint64_t length) {
  wire::StreamSource source(stream, length);
  wire::Limited<wire::StreamSource> in(source, length);
  std::optional<std::string> code;
  bool domain_seen = false;
  while (in.left() > 0) {
    // From here on nothing can change the answer, so the rest is passed over as one block. A
    // malformed field in that part therefore goes unnoticed.
    if (code && domain_seen) {
      if (!in.skip(in.left())) return std::nullopt;
      break;
    }
    auto key = wire::read_varint(in);
    if (!key) return std::nullopt;
    const std::uint64_t field = key->value >> 3;
    const auto type = static_cast<std::uint32_t>(key->value & 7);
    if (field == 0) return std::nullopt;
    if (field == 1) {
      if (type != 2) return std::nullopt;
      // A later code is skipped by wire type only, so neither the name limit nor the UTF-8 check
      // applies to it.
      if (code) {
        if (!wire::skip_field(in, type)) return std::nullopt;
        continue;
      }
      auto len = wire::read_varint(in);
      if (!len || len->value > kMaxCategoryName || len->value > in.left()) return std::nullopt;
      std::string text;
      if (!in.read(len->value, text) || !encoding::is_valid_utf8(text)) return std::nullopt;
      code = std::move(text);
    } else if (field == 2 && type == 2) {
      // Field 2 with another wire type does not come here: it is passed over like an unknown field
      // and does not count as a domain seen.
      auto len = wire::read_varint(in);
      if (!len || len->value > in.left()) return std::nullopt;
      wire::Limited<decltype(in)> domain(in, len->value);
      if (!entry_code_domain_ok(domain)) return std::nullopt;
      domain_seen = true;
    } else if (!wire::skip_field(in, type)) {
      return std::nullopt;
    }
  }
  // An empty string means a well-formed entry without a code; none is kept for malformed input.
  return code.value_or("");
}

std::optional<std::set<std::string>> scan_geosite_categories(std::span<const std::uint8_t> bytes) {
  SpanSource in(bytes);
  return scan_categories(in, bytes.size());
}

// `length` is the caller's count. If the stream ends earlier the scan fails, and if the count ends
// inside an entry it fails as well.
std::optional<std::set<std::string>> scan_geosite_categories(std::istream& stream, std::uint64_t length) {
  wire::StreamSource in(stream, length);
  return scan_categories(in, length);
}

// The list is taken by value so that its strings can be moved into the map instead of copied.
GeoSiteData::GeoSiteData(GeoSiteList list) {
  for (GeoSite& site : list.entry) {
    // The category is created even when the entry has no domains, so lookup can tell an empty
    // category from an unknown one.
    auto& domains = categories_[encoding::ascii_lower(site.country_code)];
    domains.reserve(domains.size() + site.domain.size());
    for (Domain& d : site.domain) {
      router::GeoSiteDomain out;
      out.value = std::move(d.value);
      out.kind = d.type;
      out.attributes.reserve(d.attribute.size());
      // Only the key reaches the router; the attribute's flag or number is dropped here.
      for (Attribute& a : d.attribute) out.attributes.push_back({std::move(a.key)});
      domains.push_back(std::move(out));
    }
  }
}

std::optional<std::span<const router::GeoSiteDomain>> GeoSiteData::lookup(std::string_view code) const {
  auto it = categories_.find(encoding::ascii_lower(code));
  if (it == categories_.end()) return std::nullopt;
  // The span points into the map, so it must not outlive this object. It stays valid meanwhile, as
  // only the constructor fills the map.
  return std::span<const router::GeoSiteDomain>(it->second);
}

}  // namespace vexo::engine::geosite
