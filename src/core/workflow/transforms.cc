/*
 * Supplies the two built-in JSON transforms and the lookup that runs a registered one by name.
 * builtin_transforms hands out pairs of name and object from which a registry can be filled;
 * apply_transform finds the object in such a registry and forwards the input and context to it.
 * Neither built-in reads the context or keeps state.
 */
#include "core/workflow/transforms.h"

#include <fmt/format.h>

namespace vesk {

std::expected<json::Value, std::string> IdentityTransform::apply(const json::Value& input,
                                                                 const ContextValues&) {
  return input;
}

std::expected<json::Value, std::string> ExtractContentTransform::apply(const json::Value& input,
                                                                       const ContextValues&) {
  if (input.is_object()) {
    const auto it = input.find("content");
    if (it != input.end()) return *it;
  }
  return input;
}

std::vector<std::pair<std::string, std::shared_ptr<WorkflowTransform>>> builtin_transforms() {
  std::vector<std::pair<std::string, std::shared_ptr<WorkflowTransform>>> transforms;
  transforms.emplace_back("identity", std::make_shared<IdentityTransform>());
  transforms.emplace_back("extract_content", std::make_shared<ExtractContentTransform>());
  return transforms;
}

std::expected<json::Value, std::string> apply_transform(const WorkflowTransforms& transforms,
                                                        std::string_view name,
                                                        const json::Value& input,
                                                        const ContextValues& context) {
  // The map's default comparator takes only std::string keys, so the view is copied into one for
  // the search.
  const auto it = transforms.find(std::string(name));
  if (it == transforms.end() || it->second == nullptr) {
    return std::unexpected(fmt::format("Unknown transform '{}'.", name));
  }
  return it->second->apply(input, context);
}

}  // namespace vesk
