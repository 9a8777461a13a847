// The union codecs of the corporate functions' results.

#include "core/bridge/types_corporate.hpp"

namespace vexo::bridge {

// Turns the corporate unions into a tag plus the payload that tag calls for, and reads all but
// CorpState back. Each reader lets read_tag reject an out-of-range tag before casting or switching
// on it, then reads just what its writer put there. The two must change together, because nothing
// on the wire marks which fields follow.
CorpFieldKind WireCodec<CorpFieldKind>::read(WireReader& r) {
  CorpFieldKind v;
  v.tag = static_cast<CorpFieldKind::Tag>(r.read_tag("CorpFieldKind", 3));
  if (v.tag == CorpFieldKind::Tag::Select) v.options = wire_read<std::vector<CorpSelectOption>>(r);
  return v;
}

void WireCodec<CorpFieldKind>::write(WireWriter& w, const CorpFieldKind& v) {
  w.write_tag(static_cast<std::int32_t>(v.tag));
  if (v.tag == CorpFieldKind::Tag::Select) wire_write(w, v.options);
}

CorpChannel WireCodec<CorpChannel>::read(WireReader& r) {
  CorpChannel v;
  v.tag = static_cast<CorpChannel::Tag>(r.read_tag("CorpChannel", 3));
  if (v.tag == CorpChannel::Tag::Tls) v.reason = wire_read<CorpTlsReason>(r);
  return v;
}

void WireCodec<CorpChannel>::write(WireWriter& w, const CorpChannel& v) {
  w.write_tag(static_cast<std::int32_t>(v.tag));
  if (v.tag == CorpChannel::Tag::Tls) wire_write(w, v.reason);
}

CorpLoginStep WireCodec<CorpLoginStep>::read(WireReader& r) {
  switch (r.read_tag("CorpLoginStep", 4)) {
    case 0: {
      CorpLoginStep::Form form;
      form.login_id = r.read_text();
      form.form = wire_read<CorpLoginForm>(r);
      return {std::move(form)};
    }
    case 1: {
      CorpLoginStep::Banner banner;
      banner.login_id = r.read_text();
      banner.text = r.read_text();
      return {std::move(banner)};
    }
    case 2:
      return {CorpLoginStep::SignedIn{}};
    // read_tag has let through only 0 to 3, so this branch is tag 3.
    default:
      return {CorpLoginStep::Declined{}};
  }
}

void WireCodec<CorpLoginStep>::write(WireWriter& w, const CorpLoginStep& v) {
  // The alternative's index is the tag, so the variant's order has to match the cases in read:
  // Form 0, Banner 1, SignedIn 2, Declined 3. The last two end after these four bytes.
  w.write_tag(static_cast<std::int32_t>(v.step.index()));
  if (const auto* form = std::get_if<CorpLoginStep::Form>(&v.step)) {
    w.write_text(form->login_id);
    wire_write(w, form->form);
  } else if (const auto* banner = std::get_if<CorpLoginStep::Banner>(&v.step)) {
    w.write_text(banner->login_id);
    w.write_text(banner->text);
  }
}

void WireCodec<CorpState>::write(WireWriter& w, const CorpState& v) {
  w.write_tag(static_cast<std::int32_t>(v.kind));
  if (v.kind == CorpState::Kind::Connected) {
    // A default record stands in when info is empty, so a Connected tag is followed by a record in
    // either case.
    wire_write(w, v.info.value_or(CorpConnectedInfo{}));
  } else if (v.kind == CorpState::Kind::Failed) {
    // A failed state always carries its failure; an empty one is written
    // as a protocol failure rather than as a truncated value.
    wire_write(w, v.failure.value_or(CorpFailure::Protocol("")));
  }
}

}  // namespace vexo::bridge
