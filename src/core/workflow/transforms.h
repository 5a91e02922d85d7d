// Named transforms: functions from a JSON value to a JSON value that the
// workflow engine applies to transform-node inputs and to task inputs and
// outputs.
//
// A `WorkflowTransform` is held through std::shared_ptr; the same object may
// be registered under several names and outlives any single run. The engine
// calls `apply` one call at a time on its worker thread and passes both
// arguments read only.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/value.h"
#include "core/workflow/expressions.h"

namespace vesk {

class WorkflowTransform {
 public:
  virtual ~WorkflowTransform() = default;

  // Computes a new value from `input`; `context` is the run's context values
  // as they stand. An error text is the failure of the calling node's
  // attempt. Must not change either argument.
  virtual std::expected<json::Value, std::string> apply(const json::Value& input,
                                                        const ContextValues& context) = 0;
};

// The registered transforms by exact name.
using WorkflowTransforms = std::map<std::string, std::shared_ptr<WorkflowTransform>>;

// "identity": a copy of the input. Never fails.
class IdentityTransform final : public WorkflowTransform {
 public:
  std::expected<json::Value, std::string> apply(const json::Value& input,
                                                const ContextValues& context) override;
};

// "extract_content": the value of an object's "content" member (null
// included); any other input (objects without "content", arrays, scalars)
// is copied whole. Never fails.
class ExtractContentTransform final : public WorkflowTransform {
 public:
  std::expected<json::Value, std::string> apply(const json::Value& input,
                                                const ContextValues& context) override;
};

// The built-ins in registration order: "identity", then "extract_content".
std::vector<std::pair<std::string, std::shared_ptr<WorkflowTransform>>> builtin_transforms();

// Looks `name` up byte for byte and applies that transform, passing its value
// or error text on unchanged. An unregistered name (or a name registered with
// a null pointer) fails with "Unknown transform '{name}'.".
std::expected<json::Value, std::string> apply_transform(const WorkflowTransforms& transforms,
                                                        std::string_view name,
                                                        const json::Value& input,
                                                        const ContextValues& context);

}  // namespace vesk
