// The workflow expression language: dotted value paths into the run's
// context values, the truthiness of JSON values, the literals allowed on the
// right of a comparison, conditions, and prompt templates.
//
// Context values are the run's `values` map (text keys in byte order, JSON
// values), held as `ContextValues`. A node output or the run input is stored
// there under its key; expressions only read it.
//
// Every function here is pure and thread-safe: none fails (a template
// rendered past its bound gives nothing), none writes anything, none changes
// its arguments. Numbers keep their kind: unsigned and signed integers are
// integers, doubles are floats, and an integer never equals a float.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/value.h"

namespace vesk {

using ContextValues = std::map<std::string, json::Value>;

// The value at a dotted path, copied. The path is split on every "." with
// empty segments kept ("a..b" is a, "", b) and nothing trimmed. The first
// segment is a key of `context`; each further segment a key of the object
// reached so far (arrays are never indexed). An empty path, a missing key or
// a step into a non-object finds nothing. A key holding null yields null.
std::optional<json::Value> lookup_path(const ContextValues& context, std::string_view path);

// null: false; boolean: itself; number: non-zero as a double; string: false
// when, trimmed and ASCII-lowercased, it is "", "0", "no" or "false"; array
// and object: non-empty.
bool is_truthy(const json::Value& value);

// The right-hand side of a comparison, tried in this order on the trimmed
// text: a text of two or more characters quoted at both ends with the same
// quote (' or ") gives the inner text as a string, without escapes; "true",
// "false", "null" in any ASCII case; [+-]digits inside the signed 64-bit
// range gives an integer (unsigned unless negative; "-0" is unsigned 0); a
// decimal float (also inf, infinity, nan in any case) gives a float when
// finite and null otherwise; anything else is the trimmed text as a string.
json::Value parse_literal(std::string_view text);

// JSON value equality where kinds must match: integers (signed or unsigned)
// equal integers of the same value, floats equal floats that compare equal,
// an integer never equals a float; strings byte for byte; arrays element by
// element; objects key by key.
bool json_values_equal(const json::Value& a, const json::Value& b);

// Evaluates a condition: "path == literal", "path != literal" (the first
// "==" wins over any "!="), "!path" or "path". A leading "context." on the
// path is dropped once; a path that finds nothing reads as null. An empty
// condition is false.
bool evaluate_condition(std::string_view expression, const ContextValues& context);

// The text a template inserts for a value: null gives "", a string its text
// unchanged, anything else its compact JSON text.
std::string value_to_text(const json::Value& value);

// Renders "{{ expression }}" placeholders. An expression "input.a.b" first
// walks the template input, then (like every other expression, after one
// leading "context." is dropped) looks the path up in `context`; nothing
// found inserts "". An unclosed "{{" and everything after it is copied as
// it stands; inserted text is never scanned again. A template without any
// "{{" gets the input appended as pretty JSON after "Workflow input:\n"
// unless the input is null or an empty object.
//
// Nothing when the rendered text would be longer than `max_bytes`. Each
// piece is measured before it is built, and rendering stops at the first
// that does not fit: a template that repeats a large value many times never
// holds more than `max_bytes` of text, plus the JSON text of one value (or
// of the input) while it is appended.
std::optional<std::string> render_template(std::string_view template_text,
                                           const json::Value& input, const ContextValues& context,
                                           std::size_t max_bytes = SIZE_MAX);

}  // namespace vesk
