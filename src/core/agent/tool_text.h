// Finding a tool call written into a model's reply text: a JSON object with a
// string "tool" and optional "args", possibly inside prose, inside Markdown
// code fences, among several objects, or missing up to three closing braces.
// Pure functions: no I/O, no state, no failure.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "core/agent/core.h"

namespace vesk {

// The whole text as one tool-call object (white space around it allowed).
std::optional<ToolCall> parse_tool_call(std::string_view text);
// parse_tool_call on the text, then with one, two and three "}" added.
std::optional<ToolCall> parse_tool_call_lenient(std::string_view text);
// The balanced outermost {...} spans, in text order (strings respected).
std::vector<std::string_view> extract_json_object_spans(std::string_view text);
// The trimmed, non-empty bodies of ``` fenced blocks, in text order.
std::vector<std::string_view> extract_fenced_blocks(std::string_view text);
// The whole text, then each fenced block and its spans, then the text's
// spans: the first call found.
std::optional<ToolCall> parse_tool_call_from_text(std::string_view text);

}  // namespace vesk
