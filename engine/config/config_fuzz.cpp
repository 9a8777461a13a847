// libFuzzer target: the YAML value layer, the Config reader and the
// conversion over arbitrary bytes. Anything but a clean error or a value is a finding.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "engine/config/config.hpp"
#include "engine/config/internal_config.hpp"
#include "engine/config/reading.hpp"
#include "engine/lib/protocols.hpp"

namespace {

using namespace vexo::engine::config;

constexpr RecordKey kProbeKeys[] = {{"name"}, {"type", {"kind"}}, {"server"}, {"port", {}, true}};

// Every typed reader over every node of the tree, without recursion.
void read_everything(const YamlValue& root) {
  std::vector<const YamlValue*> work{&root};
  while (!work.empty()) {
    const YamlValue* v = work.back();
    work.pop_back();
    (void)v->describe();
    (void)read_text(*v);
    (void)read_flag(*v);
    (void)read_u16(*v);
    (void)read_i64(*v);
    (void)read_f64(*v);
    (void)read_str_or_num(*v);
    if (auto s = read_string_or_num(*v)) (void)string_or_num_value(*s);
    (void)read_string_or_int(*v);
    (void)read_port(*v);
    (void)read_bind_address(*v);
    (void)read_text_map(*v);
    (void)read_text_list(*v);
    RecordOptions options;
    options.sequence_form = true;
    if (auto rec = Record::read(*v, "Probe", kProbeKeys, options)) {
      (void)rec->required("name", read_text);
      (void)rec->value_or("port", read_port, std::uint16_t{0});
    }
    for (const auto& item : v->items()) work.push_back(&item);
    for (const auto& entry : v->entries()) {
      work.push_back(&entry.key);
      work.push_back(&entry.value);
    }
  }
}

}  // namespace

// Proxies are read by the protocols' own readers, as in the engine.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vexo::engine::lib::register_protocols();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto value = parse_yaml(text)) {
    YamlValue copy = *value;
    if (expand_merge_keys(copy)) read_everything(copy);
    *value = std::move(copy);  // move-assignment over a live tree
  } else if (value.error().message.empty()) {
    std::abort();
  }
  auto config = parse_config_yaml(text);
  if (!config) {
    if (config.error().text().empty()) std::abort();
    return 0;
  }
  auto internal = convert_config(std::move(*config));
  if (!internal && internal.error().display().empty()) std::abort();
  return 0;
}
