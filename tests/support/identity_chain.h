// A workflow definition for tests and benchmarks of the context bound.
#pragma once

#include <string>

#include <fmt/format.h>

namespace vesk::testing {

// "chain": n0 -> n1 -> ... each an identity transform of the whole context
// (no input key), joined by "always" edges; `extra` is added to the
// definition's members, e.g. R"(,"failure_policy":"fail_workflow")", and
// `node_extra` to every node's, e.g. R"(,"output_key":"acc")".
inline std::string IdentityChain(int length, const std::string& extra = "",
                                 const std::string& node_extra = "") {
  std::string nodes, edges;
  for (int i = 0; i < length; ++i) {
    if (i > 0) {
      nodes += ",";
      edges += fmt::format(R"({}{{"from":"n{}","to":"n{}","transition":{{"type":"always"}}}})",
                           i > 1 ? "," : "", i - 1, i);
    }
    nodes += fmt::format(R"({{"id":"n{}","kind":"transform","transform_id":"identity"{}}})", i,
                         node_extra);
  }
  return R"({"id":"chain","name":"C","nodes":[)" + nodes + R"(],"edges":[)" + edges + "]" + extra +
         "}";
}

}  // namespace vesk::testing
