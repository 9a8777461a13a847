#pragma once
// The record definition (core/bridge/api_records.txt): the enumerations,
// records and unions both bridge sides declare, read once and written out
// as each side's C++ (types, UI codec registrations, core wire field lists).
//
// Notation, one item a line, "#" starts a comment:
//
//   extern CorpFailure WgError        names the sides declare by hand
//   shared by hand: A B               types still declared on both sides
//   other types of the name: A B      core types that only share a UI name
//   section ui <stem> core <path stem> <namespace> [wire <path stem>]
//   enum Name [(core by hand)]        then indented value names
//   record Name [(core by hand)]      then indented fields; (ui by hand) too
//     field [(core member)]: type [= v] [core = v] [ui = v] [named "text"]
//     core method <C++ member declaration>   (its body is the core's, by hand)
//   union Name                        then indented variants
//     variant(field: type; ...)  or  variant
//
// A comment line right above a type is its comment on both sides; one after
// a field or value is kept beside it. Values are written as the UI's text
// form shows them; each side spells them its own way (UI: the name, a C++
// keyword with "_" after it; core: capitalised). A default "v" is true,
// false, a number, a value of the field's enumeration, or C++ in backticks.

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "types.hpp"

namespace vexo::bridge_gen {

struct RecordField {
  std::string name;       // the C++ member
  std::string core_name;  // the core's member where it differs: "name (core other): type"
  std::string text_name;  // the UI text form's name (usually the same)
  TypePtr type;
  std::string both_default, core_default, ui_default;
  std::string comment;
};

struct UnionVariant {
  std::string name;  // as written: the UI text form's name
  std::vector<RecordField> fields;
  std::string comment;
};

struct RecordSection {
  std::string ui_stem;    // "types_corporate": app/bridge/types_corporate.generated.hpp
  std::string core_stem;  // "core/bridge/corporate_values": <stem>.generated.hpp
  std::string core_namespace;
  // Where the core's wire layout of the section's types goes: "<stem>" for
  // <stem>.wire.generated.hpp, which that header includes at its end; empty
  // for core/bridge/wire_records.generated.hpp, which wire_types.hpp
  // includes at its end.
  std::string wire_stem;
};

struct RecordType {
  enum class Kind { Enum, Record, Union };
  Kind kind = Kind::Record;
  std::string name;
  std::vector<std::string> values;  // Enum
  std::vector<std::string> value_comments;
  std::vector<RecordField> fields;        // Record
  std::vector<std::string> core_methods;  // "core method <declaration>": defined by hand
  std::vector<UnionVariant> variants;     // Union
  std::vector<std::string> comment;       // lines
  std::size_t section = 0;
  int line = 0;
  // "record Name (core by hand)": the core keeps a form of its own (a class
  // with behaviour, a tag with optional fields) and its own codec; only the
  // UI's is generated, and the core's field list is checked against this one.
  bool core_by_hand = false;
  // "(ui by hand)": the other way round; the UI keeps its own form (a codec
  // of its own) and its byte tests, the core's is generated.
  bool ui_by_hand = false;
};

struct Records {
  std::vector<RecordSection> sections;
  std::vector<RecordType> types;  // in definition order
  std::set<std::string> externs;
  std::set<std::string> shared_by_hand;
  std::set<std::string> other_types;
};

Records read_records(const std::filesystem::path& path);

// The canonical line of every type, in ascending name order: labels kept,
// defaults and comments left out (neither crosses the bridge).
std::vector<std::string> record_lines(const Records& records);

// Every generated file: its path under the output folder and its text.
std::map<std::string, std::string> record_outputs(const Records& records);

// Declarations made by hand that the definition makes redundant: a
// generated name declared by hand, or a type declared by hand on both sides
// that the "shared by hand" list does not name. One problem a line.
std::vector<std::string> check_hand_written(const Records& records, const std::filesystem::path& source_root);

}  // namespace vexo::bridge_gen
