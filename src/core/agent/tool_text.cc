/*
 * Looks for a tool call in reply text by producing candidate pieces of it and trying to parse each
 * as JSON. The two extract functions return views into the caller's text, so that text must
 * outlive them, while a found ToolCall owns its data. A failed parse simply moves the search on to
 * the next candidate.
 */
#include "core/agent/tool_text.h"

#include <string>

#include "core/json/reader.h"
#include "core/util/text.h"

namespace vesk {

std::optional<ToolCall> parse_tool_call(std::string_view text) {
  auto value = json::ParseDocument(text);
  if (!value || !value->is_object()) return std::nullopt;
  auto tool = value->find("tool");
  // Requiring a string here keeps other JSON objects in a reply from being taken for calls.
  if (tool == value->end() || !tool->is_string()) return std::nullopt;
  ToolCall call;
  call.name = tool->get<std::string>();
  auto args = value->find("args");
  // A missing "args" and an explicit null both give null arguments.
  call.arguments = args != value->end() ? *args : json::Value(nullptr);
  return call;
}

std::optional<ToolCall> parse_tool_call_lenient(std::string_view text) {
  std::string candidate(text);
  // Tries the text unchanged first, so complete JSON is never altered. For example,
  // {"tool":"x","args":{"a":1 lacks two braces and parses on the third try.
  for (int added = 0; added <= 3; ++added) {
    if (auto call = parse_tool_call(candidate)) return call;
    candidate.push_back('}');
  }
  return std::nullopt;
}

std::vector<std::string_view> extract_json_object_spans(std::string_view text) {
  std::vector<std::string_view> spans;
  size_t depth = 0;
  size_t start = 0;
  bool in_string = false;
  bool escaped = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Braces inside a string must not change the depth, and an escaped quote must not end the
    // string: {"a":"}"} is one span.
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{') {
      if (depth == 0) start = i;
      // An object that is never closed keeps the depth above zero and yields no span of its own.
      ++depth;
    } else if (c == '}' && depth > 0) {
      // In a {"b":{}} c the start is 2 and the depth returns to 0 at i = 9, giving 8 characters;
      // the inner object gets no separate span.
      if (--depth == 0) spans.push_back(text.substr(start, i + 1 - start));
    }
  }
  return spans;
}

std::vector<std::string_view> extract_fenced_blocks(std::string_view text) {
  std::vector<std::string_view> blocks;
  std::string_view rest = text;
  while (true) {
    size_t open = rest.find("```");
    if (open == std::string_view::npos) break;
    std::string_view after = rest.substr(open + 3);
    size_t newline = after.find('\n');
    // Drops the rest of the opening fence's line, such as a language tag. With no newline left,
    // the body starts right after the fence.
    std::string_view body = newline == std::string_view::npos ? after : after.substr(newline + 1);
    size_t close = body.find("```");
    if (close == std::string_view::npos) break;
    std::string_view block = trim(body.substr(0, close));
    if (!block.empty()) blocks.push_back(block);
    rest = body.substr(close + 3);
  }
  return blocks;
}

std::optional<ToolCall> parse_tool_call_from_text(std::string_view text) {
  if (auto call = parse_tool_call_lenient(text)) return call;
  for (std::string_view block : extract_fenced_blocks(text)) {
    if (auto call = parse_tool_call_lenient(block)) return call;
    for (std::string_view span : extract_json_object_spans(block)) {
      if (auto call = parse_tool_call_lenient(span)) return call;
    }
  }
  for (std::string_view span : extract_json_object_spans(text)) {
    if (auto call = parse_tool_call_lenient(span)) return call;
  }
  return std::nullopt;
}

}  // namespace vesk
