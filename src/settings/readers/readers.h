// Configuration file readers: each turns the whole content of a file into a
// settings value, or fails with a message that names the line (and the
// column where the format's parser reports one).
//
// Every reader is a pure function of its input: no file access, no global
// state, safe to call from any thread and on any bytes. Nesting deeper than
// kMaxDepth levels is refused rather than recursed into, so hostile input
// cannot exhaust the stack; YAML aliases cannot expand past kMaxNodes values.
//
// The value of a well-formed file is a mapping (an empty file gives an empty
// mapping); a file whose top level is not a mapping is an error. Keys keep
// their case here; lowering the top-level keys is the loader's job.
#pragma once

#include <cstddef>
#include <string_view>

#include <fmt/format.h>

#include "core/error.h"
#include "settings/value.h"

namespace qcla::settings {

inline constexpr int kMaxDepth = 256;
inline constexpr size_t kMaxNodes = 100'000;

// "line L, column C: MESSAGE" (both from 1): how every reader names the
// place where its input is malformed.
inline Error PositionedError(size_t line, size_t column, std::string_view message) {
  return Error::Msg(fmt::format("line {}, column {}: {}", line, column, message));
}

// YAML: plain scalars resolve by YAML 1.1 (y/yes/on/true and n/no/off/false
// in three casings, ~/null/empty as null, integers with 0x/0o/0b/0 prefixes
// and underscores, floats, .inf/.nan); quoted and !!str scalars stay text.
// Mappings are marked MapKeys::kAny.
[[nodiscard]] Result<Value> ReadYaml(std::string_view bytes);

// JSON: every number is a fractional number.
[[nodiscard]] Result<Value> ReadJson(std::string_view bytes);

// TOML: integers stay integers, floats are fractional numbers, dates and
// times become their TOML text.
[[nodiscard]] Result<Value> ReadToml(std::string_view bytes);

// HCL: `key = value`, blocks `name { ... }` and labelled blocks
// `name "label" { ... }` (nested mappings), lists, objects, quoted strings
// with escapes, heredocs, numbers, booleans and #, // and /* */ comments.
[[nodiscard]] Result<Value> ReadHcl(std::string_view bytes);

// Properties: key=value, key: value and key value lines, # and ! comments,
// backslash continuations and escapes. Every value is text.
[[nodiscard]] Result<Value> ReadProperties(std::string_view bytes);

}  // namespace qcla::settings
