// bridge_gen: turns the API definition (core/bridge/api_definition.txt, the
// functions) and the record definition (core/bridge/api_records.txt, the
// types they carry) into the glue and the types of both bridge sides, so
// that they cannot drift apart:
//
//   <out>/core/bridge/api_impl.generated.hpp   per-function signatures (Sig<Id>)
//   <out>/core/bridge/api_table.generated.cpp  the 128 entries and their decoders
//   <out>/app/bridge/bridge_api_table.generated.hpp  the UI's view of the table
//   <out>/app/bridge/bridge_calls.generated.hpp      the UI's call wrappers
//   <out>/.../<stem>.generated.hpp             each side's types (records.hpp)
//   <out>/core/bridge/wire_records.generated.hpp     their core wire layout
//
// Usage: bridge_gen <definition> <output folder> [<records>]
//        bridge_gen --hash <definition> <records>    prints the content hash
//        bridge_gen --check <records> <source root>  refuses hand-written twins
//
// Ids number the function names in ascending byte order. The definition is
// refused (exit code 1, the reason on stderr) when a line is malformed, a
// name repeats, a type is unknown, or the modes, streams and handle methods
// differ from the fixed lists below, which the UI module relies on as well.
//
// Content hash: every function becomes one canonical line
//   name|mode|arg types joined by "; " ("none")|result|fails
// with types written in the normal form below (labels dropped, single
// spaces), and every record type one line (records.hpp, record_lines():
// names and field types, no defaults); the function lines in id order, then
// the type lines in name order, are joined with "\n" (no trailing one) and
// hashed with 32-bit FNV-1a (offset basis 2166136261, prime 16777619); the
// unsigned value is reinterpreted as a signed 32-bit integer. Comments, blank
// lines, argument labels and spacing therefore never change the hash; a
// change to a record does.

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "records.hpp"
#include "types.hpp"

namespace {

using namespace vexo::bridge_gen;

// The C++ type of a value of `t` on the core side.
std::string cpp_type(const Type& t) {
  switch (t.kind) {
    case Type::Kind::Prim:
      return primitives().find(t.name)->second;
    case Type::Kind::Named:
      return t.name;
    case Type::Kind::Handle:
      return "HandleRef";
    case Type::Kind::List:
      return "std::vector<" + cpp_type(*t.sub[0]) + ">";
    case Type::Kind::Optional:
      return "std::optional<" + cpp_type(*t.sub[0]) + ">";
    case Type::Kind::Stream:
      return "ItemSinkPtr";
    case Type::Kind::Pair: {
      const std::string c = canonical(t);
      if (c == "(text, text)") return "TextPair";
      if (c == "(text, list of text)") return "KeyMembers";
      throw Failure("no record for the pair " + c);
    }
  }
  return {};
}

void collect_named(const Type& t, std::set<std::string>& out) {
  if (t.kind == Type::Kind::Named) out.insert(t.name);
  for (auto& s : t.sub) collect_named(*s, out);
}

// ---- Functions ----

struct Arg {
  std::string label;
  TypePtr type;
};

struct Function {
  int id = 0;
  std::string name;
  std::string mode;  // sync, async, pool
  std::vector<Arg> args;
  TypePtr result;     // null: nothing
  std::string fails;  // WgError, text, no
  int line = 0;

  std::string args_text() const {
    if (args.empty()) return "none";
    std::string s;
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (i) s += "; ";
      s += canonical(*args[i].type);
    }
    return s;
  }
  std::string result_text() const { return result ? canonical(*result) : "nothing"; }
  std::string canonical_line() const {
    return name + "|" + mode + "|" + args_text() + "|" + result_text() + "|" + fails;
  }
};

std::vector<Function> read_definition(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) throw Failure("cannot open " + path.string());
  std::vector<Function> fns;
  std::string raw;
  int line_no = 0;
  while (std::getline(in, raw)) {
    ++line_no;
    const std::string line = trim(raw);
    if (line.empty() || line[0] == '#') continue;
    const auto where = path.filename().string() + ":" + std::to_string(line_no) + ": ";
    try {
      auto cols = split(line, '|');
      if (cols.size() != 5) throw Failure("expected 5 columns separated by '|'");
      Function f;
      f.line = line_no;
      f.name = cols[0];
      if (!is_identifier(f.name)) throw Failure("bad function name \"" + f.name + "\"");
      f.mode = cols[1];
      if (f.mode != "sync" && f.mode != "async" && f.mode != "pool")
        throw Failure("mode must be sync, async or pool, not \"" + f.mode + "\"");
      if (cols[2] != "none") {
        std::set<std::string> labels;
        for (const auto& a : split(cols[2], ';')) {
          const auto colon = a.find(':');
          if (colon == std::string::npos) throw Failure("argument without a label: \"" + a + "\"");
          Arg arg{trim(a.substr(0, colon)), parse_type(a.substr(colon + 1))};
          if (!is_identifier(arg.label) || !labels.insert(arg.label).second)
            throw Failure("bad or repeated argument label \"" + arg.label + "\"");
          f.args.push_back(std::move(arg));
        }
      }
      if (cols[3] != "nothing") {
        f.result = parse_type(cols[3]);
        if (f.result->kind == Type::Kind::Stream) throw Failure("a result cannot be a stream");
      }
      f.fails = cols[4];
      if (f.fails != "WgError" && f.fails != "text" && f.fails != "no")
        throw Failure("fails must be WgError, text or no, not \"" + f.fails + "\"");
      int streams = 0;
      for (auto& a : f.args) streams += a.type->kind == Type::Kind::Stream;
      if (streams > 1) throw Failure("more than one stream argument");
      fns.push_back(std::move(f));
    } catch (const Failure& e) {
      throw Failure(where + e.what());
    }
  }
  std::stable_sort(fns.begin(), fns.end(), [](const Function& a, const Function& b) { return a.name < b.name; });
  for (std::size_t i = 0; i < fns.size(); ++i) {
    if (i && fns[i].name == fns[i - 1].name)
      throw Failure("function \"" + fns[i].name + "\" is defined twice (lines " + std::to_string(fns[i - 1].line) +
                    " and " + std::to_string(fns[i].line) + ")");
    fns[i].id = static_cast<int>(i + 1);
  }
  return fns;
}

// The fixed shape of the API that the UI module is built against: how many
// functions, which run where, which take a stream or a running tunnel. A
// definition that breaks it is a mistake in the definition.
void check_shape(const std::vector<Function>& fns) {
  const std::set<int> sync_ids{1, 10, 27, 42, 53, 54, 56, 59, 69, 76, 80, 81, 83, 84, 85, 86, 87, 88, 89};
  const std::set<int> async_ids{2,  3,  4,  5,  6,  7,  8,  9,  11, 12, 13, 14, 15, 16, 20,  22,  23,  24, 25,
                                26, 31, 36, 38, 39, 40, 41, 45, 46, 48, 51, 52, 60, 91, 124, 125, 126, 127};
  const std::set<int> stream_ids{7, 40, 63, 64, 125};
  const std::set<int> handle_arg_ids{1, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  const std::set<int> handle_result_ids{2, 3, 4, 36};
  if (fns.size() != 128) throw Failure("expected 128 functions, found " + std::to_string(fns.size()));
  std::set<int> sync, async, streams, handle_args, handle_results;
  int pool = 0;
  for (const auto& f : fns) {
    if (f.mode == "sync") sync.insert(f.id);
    if (f.mode == "async") async.insert(f.id);
    if (f.mode == "pool") ++pool;
    for (const auto& a : f.args) {
      if (a.type->kind == Type::Kind::Stream) streams.insert(f.id);
      if (a.type->kind == Type::Kind::Handle) handle_args.insert(f.id);
    }
    if (f.result && f.result->kind == Type::Kind::Handle) handle_results.insert(f.id);
    if (!f.args.empty() && f.args[0].type->kind != Type::Kind::Handle && handle_args.contains(f.id))
      throw Failure(f.name + ": a running tunnel must be the first argument");
    if (f.mode == "sync" && f.fails != "no") throw Failure(f.name + ": a synchronous function cannot fail");
  }
  auto same = [](const char* what, const std::set<int>& got, const std::set<int>& want) {
    if (got != want) throw Failure(std::string("the ") + what + " functions differ from the fixed list");
  };
  same("synchronous", sync, sync_ids);
  same("asynchronous", async, async_ids);
  same("stream", streams, stream_ids);
  same("handle method", handle_args, handle_arg_ids);
  same("handle creating", handle_results, handle_result_ids);
  if (sync.size() != 19 || async.size() != 37 || pool != 72)
    throw Failure("expected 19 sync, 37 async and 72 pool functions");
}

std::int32_t content_hash(const std::vector<Function>& fns, const std::vector<std::string>& record_lines) {
  std::vector<std::string> lines;
  for (const auto& f : fns) lines.push_back(f.canonical_line());
  lines.insert(lines.end(), record_lines.begin(), record_lines.end());
  std::uint32_t h = 2166136261u;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string line = lines[i];
    if (i + 1 < lines.size()) line += '\n';
    for (unsigned char c : line) {
      h ^= c;
      h *= 16777619u;
    }
  }
  return static_cast<std::int32_t>(h);
}

std::string cxx_literal(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string mode_enum(const std::string& m) {
  return m == "sync" ? "Mode::Sync" : m == "async" ? "Mode::Async" : "Mode::Pool";
}

const char* kBanner = "// Generated by bridge_gen from core/bridge/api_definition.txt. Do not edit.\n";

// ---- api_impl.generated.hpp ----

std::string impl_header(const std::vector<Function>& fns, std::int32_t hash) {
  std::set<std::string> named;
  for (const auto& f : fns) {
    for (const auto& a : f.args) collect_named(*a.type, named);
    if (f.result) collect_named(*f.result, named);
  }
  named.erase("WgError");
  std::ostringstream o;
  o << "#pragma once\n" << kBanner;
  o << R"(// The signature of every API function. The hand-written implementations
// specialise api::Impl<Id> (see api_impl.hpp), declaring
//
//   template <> struct Impl<id::greet> { static Sig<id::greet>::Fn call; };
//
// and defining call() with exactly the arguments of Fn. Sync and Pool
// functions return their value directly, Async ones an awaitable of it;
// functions that can fail return ApiResult<value, error>. A function without
// an Impl answers every call with the panic reply "not implemented: <name>".

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/bridge/bridge_contract.hpp"
#include "core/bridge/wire_types.hpp"

// Every type name the definition uses. The real type lives in (or is
// imported into) vexo::bridge by wire_types.hpp and hides the stand-in of the
// same name; a stand-in marks a type that is not written yet, and every
// function that needs one answers "not implemented" until it is.
namespace vexo::bridge_pending {
struct Pending {};
)";
  for (const auto& n : named) o << "struct " << n << " : Pending {};\n";
  o << R"(}  // namespace vexo::bridge_pending

namespace vexo::bridge {

template <class R, class E>
using ApiResult = std::expected<R, E>;

namespace api {

// Found only where vexo::bridge has no type of the name (the stand-ins are
// looked up as if declared in namespace vexo).
using namespace vexo::bridge_pending;

)";
  o << "inline constexpr int kFunctionCount = " << fns.size() << ";\n";
  o << "inline constexpr std::int32_t kContentHash = " << hash << ";\n\n";
  o << "namespace id {\n";
  for (const auto& f : fns) o << "inline constexpr int " << f.name << " = " << f.id << ";\n";
  o << "}  // namespace id\n\n";
  o << R"(template <int Id>
struct Sig;

// Specialised by hand for the functions that exist.
template <int Id>
struct Impl {};

template <int Id>
concept Implemented = requires { &Impl<Id>::call; };

)";
  for (const auto& f : fns) {
    std::string result = f.result ? cpp_type(*f.result) : "void";
    std::string error = f.fails == "WgError" ? "WgError" : f.fails == "text" ? "std::string" : "void";
    std::string value = f.fails == "no" ? result : "ApiResult<" + result + ", " + error + ">";
    std::string ret = f.mode == "async" ? "boost::asio::awaitable<" + value + ">" : value;
    std::string params, types;
    for (std::size_t i = 0; i < f.args.size(); ++i) {
      if (i) {
        params += ", ";
        types += ", ";
      }
      params += cpp_type(*f.args[i].type) + " " + f.args[i].label;
      types += cpp_type(*f.args[i].type);
    }
    o << "// " << f.id << " " << f.name << " (" << f.mode << "): " << f.args_text() << " -> " << f.result_text()
      << ", fails: " << f.fails << "\n";
    o << "template <>\nstruct Sig<" << f.id << "> {\n";
    o << "  static constexpr std::string_view name = " << cxx_literal(f.name) << ";\n";
    o << "  static constexpr Mode mode = " << mode_enum(f.mode) << ";\n";
    o << "  using Args = std::tuple<" << types << ">;\n";
    o << "  using Result = " << result << ";\n";
    o << "  using Error = " << error << ";\n";
    o << "  using Value = " << value << ";\n";
    o << "  using Return = " << ret << ";\n";
    o << "  using Fn = Return(" << params << ");\n";
    o << "};\n\n";
  }
  o << "}  // namespace api\n}  // namespace vexo::bridge\n";
  return o.str();
}

// ---- api_table.generated.cpp ----

std::string table_source(const std::vector<Function>& fns) {
  std::ostringstream o;
  o << kBanner;
  o << R"(// The function table: for each id its decoder, which reads the arguments in
// wire order, checks that nothing is left over and hands back the Work that
// calls the implementation and encodes its reply.

#include <cstdint>
#include <span>
#include <tuple>
#include <type_traits>
#include <utility>

#include "core/bridge/api_impl.hpp"
#include "core/bridge/api_table_support.hpp"

namespace vexo::bridge {
namespace {

template <int Id>
Work decode_entry(WireReader& args) {
  return api_support::decode<api::Sig<Id>, api::Impl<Id>, api::Implemented<Id>>(args);
}

constexpr FunctionEntry kFunctions[] = {
)";
  for (const auto& f : fns)
    o << "    {" << f.id << ", " << cxx_literal(f.name) << ", " << mode_enum(f.mode) << ", &decode_entry<" << f.id
      << ">},\n";
  o << R"(};
static_assert(std::size(kFunctions) == api::kFunctionCount);

}  // namespace

std::span<const FunctionEntry> api_functions() { return kFunctions; }
std::int32_t api_content_hash() { return api::kContentHash; }

}  // namespace vexo::bridge
)";
  return o.str();
}

// ---- bridge_api_table.generated.hpp (UI side) ----

std::string ui_table(const std::vector<Function>& fns, const std::vector<std::string>& record_lines,
                     std::int32_t hash) {
  std::ostringstream o;
  o << "#pragma once\n" << kBanner;
  o << R"(// The API table as the UI module's bridge client sees it: per function its
// id, name, how the core runs it, and its argument, result and error types in
// the definition's normal form. kApiContentHash must equal the library's
// get_content_hash(); it is FNV-1a (32-bit) over the lines
// "name|mode|args|result|fails" of this table followed by kApiRecordLines,
// all joined with "\n".

#include <array>
#include <cstdint>
#include <string_view>

namespace vexo::app::bridge {

struct ApiFunctionInfo {
  std::int32_t id;
  std::string_view name;
  std::string_view mode;    // "sync", "async" or "pool"
  std::string_view args;    // types in wire order, "; " between them, or "none"
  std::string_view result;  // a type or "nothing"
  std::string_view fails;   // "WgError", "text" or "no"
};

)";
  o << "inline constexpr std::int32_t kApiContentHash = " << hash << ";\n\n";
  o << "inline constexpr std::array<ApiFunctionInfo, " << fns.size() << "> kApiFunctions{{\n";
  for (const auto& f : fns)
    o << "    {" << f.id << ", " << cxx_literal(f.name) << ", " << cxx_literal(f.mode) << ", "
      << cxx_literal(f.args_text()) << ", " << cxx_literal(f.result_text()) << ", " << cxx_literal(f.fails) << "},\n";
  o << "}};\n\n";
  o << "// The record types' canonical lines (api_records.txt), in name order.\n";
  o << "inline constexpr std::array<std::string_view, " << record_lines.size() << "> kApiRecordLines{{\n";
  for (const auto& l : record_lines) o << "    " << cxx_literal(l) << ",\n";
  o << "}};\n\n}  // namespace vexo::app::bridge\n";
  return o.str();
}

// ---- bridge_calls.generated.hpp (UI side) ----

// The functions the UI module has no wrapper for; the core offers them all
// the same.
const std::set<int>& ui_uncalled_ids() {
  static const std::set<int> ids{10, 15, 21, 53, 54, 59, 63, 65, 70, 71, 73, 93, 109, 124, 126};
  return ids;
}

bool ui_by_value(const Type& t) { return t.kind == Type::Kind::Prim && t.name != "text" && t.name != "bytes"; }

// The UI's C++ type of a value of `t`; `label` is the argument's, which
// tells the two records that are pairs of texts apart.
std::string ui_type(const Type& t, const std::string& label) {
  switch (t.kind) {
    case Type::Kind::Prim:
      return primitives().find(t.name)->second;
    case Type::Kind::Named:
      return t.name;
    case Type::Kind::Handle:
      return "ZaviraHandle";
    case Type::Kind::List:
      return "std::vector<" + ui_type(*t.sub[0], label) + ">";
    case Type::Kind::Optional:
      return "std::optional<" + ui_type(*t.sub[0], label) + ">";
    case Type::Kind::Stream:
      return ui_type(*t.sub[0], label);
    case Type::Kind::Pair: {
      const std::string c = canonical(t);
      if (c == "(text, text)") return label == "credentials" ? "LanProxyAuth" : "SubscriptionEntry";
      return "std::pair<" + ui_type(*t.sub[0], label) + ", " + ui_type(*t.sub[1], label) + ">";
    }
  }
  return {};
}

// "ZaviraHandle_test_proxy_delay" -> "testProxyDelay", "init_app" -> "initApp".
std::string ui_wrapper_name(std::string_view name) {
  constexpr std::string_view prefix = "ZaviraHandle_";
  if (name.starts_with(prefix)) name.remove_prefix(prefix.size());
  std::string out;
  bool upper = false;
  for (char c : name) {
    if (c == '_') {
      upper = true;
      continue;
    }
    out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    upper = false;
  }
  return out;
}

// One wrapper: its declaration line and its body.
std::string ui_wrapper(const Function& f, bool on_handle) {
  const Type* stream = nullptr;
  std::string params, writes;
  for (std::size_t i = 0; i < f.args.size(); ++i) {
    const auto& a = f.args[i];
    if (a.type->kind == Type::Kind::Stream) {
      stream = a.type->sub[0].get();
      writes += " e.sink(sink);";
      continue;
    }
    if (a.type->kind == Type::Kind::Handle && on_handle && i == 0) {
      writes += " e.put(self());";
      continue;
    }
    if (!params.empty()) params += ", ";
    const std::string type = ui_type(*a.type, a.label);
    params += ui_by_value(*a.type) ? type + " " + a.label : "const " + type + "& " + a.label;
    writes += " e.put(" + a.label + ");";
  }
  const std::string errors = f.fails == "WgError" ? "ErrorKind::wgError"
                             : f.fails == "text"  ? "ErrorKind::text"
                                                  : "ErrorKind::none";
  const std::string result = f.result ? ui_type(*f.result, "") : "void";
  const std::string name = ui_wrapper_name(f.name);
  const std::string id = std::to_string(f.id);
  std::ostringstream o;
  o << "  // " << f.id << " " << f.name << " (" << f.mode << "): " << f.args_text() << " -> " << f.result_text()
    << ", fails: " << f.fails << "\n";
  if (stream != nullptr) {
    const std::string item = ui_type(*stream, "");
    o << "  Stream<" << item << "> " << name << "(" << params << ") const {\n";
    o << "    return self().template stream_call<" << item << ">(" << id << ", [&](Encoder& e, std::int64_t sink) {"
      << writes << " });\n  }\n";
  } else if (f.mode == "sync") {
    o << "  " << result << " " << name << "(" << params << ") const {\n";
    o << "    return self().template sync_call<" << result << ">(" << id << ", [&](Encoder& "
      << (writes.empty() ? "" : "e") << ") {" << writes << " });\n  }\n";
  } else {
    o << "  Future<" << result << "> " << name << "(" << params << ") const {\n";
    o << "    return self().template async_call<" << result << ">(" << id << ", " << errors << ", [&](Encoder& "
      << (writes.empty() ? "" : "e") << ") {" << writes << " });\n  }\n";
  }
  return o.str();
}

std::string ui_calls(const std::vector<Function>& fns) {
  std::set<std::string> named;
  for (const auto& f : fns) {
    for (const auto& a : f.args) collect_named(*a.type, named);
    if (f.result) collect_named(*f.result, named);
  }
  std::ostringstream o;
  o << "#pragma once\n" << kBanner;
  o << R"(// The UI's call wrappers: one method per API function the UI calls, on
// CoreApi (generated::CoreApiCalls) or, for a running tunnel's functions, on
// ZaviraHandle (generated::ZaviraHandleCalls); the three connect functions,
// which make a handle, are on CoreApi. Included by app/bridge/core_api.hpp
// after the value types.
//
// A type the UI side has not written yet resolves to a stand-in of the same
// name: its wrappers are declared but do not compile when used (the stand-in
// has no codec). Defining the type in vexo::app::bridge before this header
// makes them work.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vexo::app::bridge_pending {
struct Pending {};
)";
  for (const auto& n : named) o << "struct " << n << " : Pending {};\n";
  o << "}  // namespace vexo::app::bridge_pending\n\nnamespace vexo::app::bridge {\n\n";
  o << "// The function ids.\nnamespace id {\n";
  for (const auto& f : fns) o << "inline constexpr std::int32_t " << f.name << " = " << f.id << ";\n";
  o << "}  // namespace id\n\nnamespace generated {\n\n";
  o << "// Found only where vexo::app::bridge has no type of the name.\nusing namespace vexo::app::bridge_pending;\n\n";
  auto on_handle = [](const Function& f) { return !f.args.empty() && f.args[0].type->kind == Type::Kind::Handle; };
  o << "template <class Self>\nclass CoreApiCalls {\n public:\n";
  for (const auto& f : fns)
    if (!ui_uncalled_ids().contains(f.id) && !on_handle(f)) o << ui_wrapper(f, false);
  o << "\n private:\n  const Self& self() const { return static_cast<const Self&>(*this); }\n};\n\n";
  o << "template <class Self>\nclass ZaviraHandleCalls {\n public:\n";
  for (const auto& f : fns)
    if (!ui_uncalled_ids().contains(f.id) && on_handle(f)) o << ui_wrapper(f, true);
  o << "\n private:\n  const Self& self() const { return static_cast<const Self&>(*this); }\n};\n\n";
  o << "}  // namespace generated\n}  // namespace vexo::app::bridge\n";
  return o.str();
}

// Leaves an unchanged file alone so that its dependants are not rebuilt.
void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      std::ostringstream old;
      old << in.rdbuf();
      if (old.str() == text) return;
    }
  }
  const auto tmp = path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) throw Failure("cannot write " + tmp);
  }
  std::filesystem::rename(tmp, path);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (args.size() == 3 && args[0] == "--hash") {
      std::cout << content_hash(read_definition(args[1]), record_lines(read_records(args[2]))) << "\n";
      return 0;
    }
    if (args.size() == 3 && args[0] == "--check") {
      const auto problems = check_hand_written(read_records(args[1]), args[2]);
      for (const auto& p : problems) std::cerr << p << "\n";
      return problems.empty() ? 0 : 1;
    }
    if (args.size() != 2 && args.size() != 3) {
      std::cerr << "usage: bridge_gen <api_definition.txt> <output folder> [<api_records.txt>]\n"
                   "       bridge_gen --hash <api_definition.txt> <api_records.txt>\n"
                   "       bridge_gen --check <api_records.txt> <source root>\n";
      return 2;
    }
    const auto fns = read_definition(args[0]);
    check_shape(fns);
    const Records records = args.size() == 3 ? read_records(args[2]) : Records{};
    const auto lines = record_lines(records);
    const auto hash = content_hash(fns, lines);
    const std::filesystem::path out = args[1];
    write_file(out / "core/bridge/api_impl.generated.hpp", impl_header(fns, hash));
    write_file(out / "core/bridge/api_table.generated.cpp", table_source(fns));
    write_file(out / "app/bridge/bridge_api_table.generated.hpp", ui_table(fns, lines, hash));
    write_file(out / "app/bridge/bridge_calls.generated.hpp", ui_calls(fns));
    if (args.size() == 3)
      for (const auto& [path, text] : record_outputs(records)) write_file(out / path, text);
  } catch (const std::exception& e) {
    std::cerr << "bridge_gen: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
