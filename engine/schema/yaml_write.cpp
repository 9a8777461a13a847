/*
 * Turns a YamlValue tree into YAML text through libyaml's event emitter. write_yaml creates a
 * Writer for a single call, whose document method opens the stream, walks the tree depth first
 * through node and closes the stream again. Events go through emit, and the emitter hands its
 * output to write_out, which appends it to out_. An error does not stop the walk: the first one is
 * kept in error_, later events are discarded, and document returns that error instead of the text.
 */
#include "engine/schema/yaml_write.hpp"

#include <yaml.h>

#include <string_view>

namespace vexo::engine::schema {

namespace {

class Writer {
 public:
  Writer() {
    if (yaml_emitter_initialize(&emitter_) == 0) {
      fail("cannot initialize the YAML writer");
      return;
    }
    initialized_ = true;
    yaml_emitter_set_output(&emitter_, &Writer::write_out, this);
    yaml_emitter_set_unicode(&emitter_, 1);
    // A negative width turns line folding off, so long texts are not broken.
    yaml_emitter_set_width(&emitter_, -1);
    yaml_emitter_set_indent(&emitter_, 2);
  }
  ~Writer() {
    if (initialized_) yaml_emitter_delete(&emitter_);
  }
  // The emitter keeps this as the target for its output, so a copied Writer would still append to
  // the first one.
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  std::expected<std::string, std::string> document(const YamlValue& value) {
    yaml_event_t e;
    emit(yaml_stream_start_event_initialize(&e, YAML_UTF8_ENCODING), e);
    // The final 1 makes the document start implicit, so no --- line is asked for.
    emit(yaml_document_start_event_initialize(&e, nullptr, nullptr, nullptr, 1), e);
    node(value);
    emit(yaml_document_end_event_initialize(&e, 1), e);
    emit(yaml_stream_end_event_initialize(&e), e);
    if (!error_.empty()) return std::unexpected(error_);
    return std::move(out_);
  }

 private:
  static int write_out(void* data, unsigned char* buffer, size_t size) {
    static_cast<Writer*>(data)->out_.append(reinterpret_cast<const char*>(buffer), size);
    return 1;
  }

  void fail(std::string text) {
    if (error_.empty()) error_ = std::move(text);
  }

  // The emitter owns the event once given, also when it fails.
  void emit(int made, yaml_event_t& e) {
    if (made == 0) {
      fail("a text is not valid UTF-8");
      return;
    }
    // After an error the event is not handed to the emitter, so it has to be freed here or its
    // memory would leak.
    if (!error_.empty()) {
      yaml_event_delete(&e);
      return;
    }
    if (yaml_emitter_emit(&emitter_, &e) == 0) {
      fail(emitter_.problem != nullptr ? emitter_.problem : "the YAML writer failed");
    }
  }

  void scalar(std::string_view text, yaml_scalar_style_t style) {
    yaml_event_t e;
    // The two 1s let the tag be left out for plain and quoted styles, which is required because
    // the tag is null.
    emit(yaml_scalar_event_initialize(&e, nullptr, nullptr,
                                      reinterpret_cast<yaml_char_t*>(const_cast<char*>(text.data())),
                                      static_cast<int>(text.size()), 1, 1, style),
         e);
  }

  void node(const YamlValue& value) {
    yaml_event_t e;
    switch (value.kind()) {
      case YamlKind::Null:
        scalar("null", YAML_PLAIN_SCALAR_STYLE);
        return;
      case YamlKind::Scalar: {
        const std::string& text = value.scalar_text();
        // Other scalars go out plain, since quotes would make them read back as text.
        if (!value.is_text()) {
          scalar(text, YAML_PLAIN_SCALAR_STYLE);
          return;
        }
        // A text stays plain where plain reads back as text (the emitter
        // quotes it itself where plain is impossible); control characters
        // read best as escapes.
        bool plain = resolve_plain(text) == ScalarType::Text;
        for (char c : text) {
          if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) plain = false;
        }
        scalar(text, plain ? YAML_PLAIN_SCALAR_STYLE : YAML_DOUBLE_QUOTED_SCALAR_STYLE);
        return;
      }
      case YamlKind::Sequence:
        emit(yaml_sequence_start_event_initialize(&e, nullptr, nullptr, 1, YAML_BLOCK_SEQUENCE_STYLE), e);
        for (const YamlValue& item : value.items()) node(item);
        emit(yaml_sequence_end_event_initialize(&e), e);
        return;
      case YamlKind::Mapping:
        emit(yaml_mapping_start_event_initialize(&e, nullptr, nullptr, 1, YAML_BLOCK_MAPPING_STYLE), e);
        for (const YamlEntry& entry : value.entries()) {
          node(entry.key);
          node(entry.value);
        }
        emit(yaml_mapping_end_event_initialize(&e), e);
        return;
    }
  }

  yaml_emitter_t emitter_{};
  bool initialized_ = false;
  std::string error_;
  std::string out_;
};

}  // namespace

std::expected<std::string, std::string> write_yaml(const YamlValue& value) { return Writer().document(value); }

}  // namespace vexo::engine::schema
