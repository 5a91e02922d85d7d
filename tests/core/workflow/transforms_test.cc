/*
 * Checks the built-in transforms and apply_transform, which finds a transform by name and runs it.
 * Tests that apply one fill a map from builtin_transforms(), pass an input and a context, and
 * compare the outcome through its compact JSON text. Recording transforms take the place of real
 * ones where a test must see which arguments arrived. Each such test builds its own map, so
 * entries added in one cannot reach another.
 */
#include "core/workflow/transforms.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json/writer.h"
#include "recording_transform.h"

namespace vesk {
namespace {

using testing::RecordingTransform;

json::Value Parse(const std::string& text) { return json::Value::parse(text); }


WorkflowTransforms Builtins() {
  WorkflowTransforms transforms;
  for (auto& [name, transform] : builtin_transforms()) transforms[name] = transform;
  return transforms;
}

TEST(BuiltinTransforms, RegisteredInOrder) {
  const auto builtins = builtin_transforms();
  // Asserted before the indexed reads below, which would run past the end of a shorter list.
  ASSERT_EQ(builtins.size(), 2u);
  EXPECT_EQ(builtins[0].first, "identity");
  EXPECT_EQ(builtins[1].first, "extract_content");
  EXPECT_NE(builtins[0].second, nullptr);
  EXPECT_NE(builtins[1].second, nullptr);
}

TEST(BuiltinTransforms, ExtractContentAndIdentity) {
  const WorkflowTransforms transforms = Builtins();
  // The context offers a "content" of its own, so a transform that read the context and not the
  // input would answer "from context" and fail the rows below.
  const ContextValues context = {{"input", Parse(R"({"content": "from context"})")}};
  struct Case {
    json::Value input;
    std::string extracted;  // compact JSON of the extract_content result
  };
  // The value of a top-level "content" member is taken as it is, even null. Without that exact
  // key, or with an input that is no object, the whole input comes back: {"Content": 1} stays an
  // object, and the array holding a "content" object is not searched.
  const std::vector<Case> cases = {
      {Parse(R"({"content": "hi", "x": 1})"), R"("hi")"},
      {Parse(R"({"content": null})"), "null"},
      {Parse(R"({"content": {"a": [1]}})"), R"({"a":[1]})"},
      {Parse(R"({"content": 1.0})"), "1.0"},  // the float stays a float
      {Parse(R"({"x": 1})"), R"({"x":1})"},
      {Parse(R"({"Content": 1})"), R"({"Content":1})"},
      {json::Value::object(), "{}"},
      {Parse(R"([{"content": "a"}])"), R"([{"content":"a"}])"},
      {"content", R"("content")"},
      {Parse("5"), "5"},
      {Parse("-2.5"), "-2.5"},
      {true, "true"},
      {nullptr, "null"},
  };
  for (const Case& c : cases) {
    const json::Value before = c.input;
    const auto extracted = apply_transform(transforms, "extract_content", c.input, context);
    ASSERT_TRUE(extracted.has_value()) << json::ToCompact(c.input);
    EXPECT_EQ(json::ToCompact(*extracted), c.extracted);

    const auto same = apply_transform(transforms, "identity", c.input, context);
    ASSERT_TRUE(same.has_value()) << json::ToCompact(c.input);
    EXPECT_EQ(json::ToCompact(*same), json::ToCompact(c.input));
    // Equal text does not prove an equal type, so the types are compared as well.
    EXPECT_EQ(same->type(), c.input.type());
    EXPECT_EQ(json::ToCompact(c.input), json::ToCompact(before));  // input untouched
  }
}

TEST(ApplyTransform, LooksUpExactNames) {
  const WorkflowTransforms transforms = Builtins();
  // Lookup neither trims nor folds case, and the message quotes the name as given, so " identity"
  // yields "Unknown transform ' identity'.".
  for (const std::string name : {"Identity", " identity", "identity ", "", "extract-content"}) {
    const auto result = apply_transform(transforms, name, Parse("1"), {});
    ASSERT_FALSE(result.has_value()) << "'" << name << "'";
    EXPECT_EQ(result.error(), "Unknown transform '" + name + "'.");
  }
}

TEST(ApplyTransform, PassesArgumentsAndResultsThrough) {
  auto failing = std::make_shared<RecordingTransform>(std::unexpected("bad input: x"));
  auto shared = std::make_shared<RecordingTransform>(Parse(R"({"ok": 1})"));
  WorkflowTransforms transforms = Builtins();
  transforms["fails"] = failing;
  transforms["first"] = shared;
  transforms["second"] = shared;  // one object under two names
  transforms["empty"] = nullptr;

  const ContextValues context = {{"input", Parse(R"({"topic": "tides"})")}, {"n", Parse("2")}};

  // A transform's own error comes back without any prefix.
  const auto failed = apply_transform(transforms, "fails", Parse("[1]"), context);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "bad input: x");
  ASSERT_EQ(failing->inputs.size(), 1u);
  EXPECT_EQ(json::ToCompact(failing->inputs[0]), "[1]");
  EXPECT_EQ(failing->contexts[0], context);

  ASSERT_TRUE(apply_transform(transforms, "first", Parse("1"), context).has_value());
  const auto second = apply_transform(transforms, "second", Parse("2"), {});
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(json::ToCompact(*second), R"({"ok":1})");
  // Both names lead to the same object, so its records hold the two calls in order: index 0 came
  // through "first" and index 1 through "second", whose empty context must not be filled from the
  // earlier call.
  ASSERT_EQ(shared->inputs.size(), 2u);
  EXPECT_EQ(json::ToCompact(shared->inputs[1]), "2");
  EXPECT_TRUE(shared->contexts[1].empty());

  // A name bound to no object counts as unregistered.
  const auto empty = apply_transform(transforms, "empty", Parse("1"), context);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error(), "Unknown transform 'empty'.");
}

}  // namespace
}  // namespace vesk
