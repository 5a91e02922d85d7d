// A transform for tests: records every input and context it is given and
// answers with a fixed result.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "core/workflow/transforms.h"

namespace vesk::testing {

class RecordingTransform : public WorkflowTransform {
 public:
  explicit RecordingTransform(std::expected<json::Value, std::string> result)
      : result_(std::move(result)) {}

  std::expected<json::Value, std::string> apply(const json::Value& input,
                                                const ContextValues& context) override {
    inputs.push_back(input);
    contexts.push_back(context);
    return result_;
  }

  std::vector<json::Value> inputs;
  std::vector<ContextValues> contexts;

 private:
  std::expected<json::Value, std::string> result_;
};

}  // namespace vesk::testing
