// The shared library exports exactly the interface's names.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

namespace {

// Builds the expected set from ten fixed names plus four loops that join a prefix to each stem. An
// export added to or removed from the library needs the same change here, since the test compares
// whole sets.
std::set<std::string> ExpectedExports() {
  std::set<std::string> names = {
      "ffi_vesk_py_buffer_alloc", "ffi_vesk_py_buffer_from_bytes", "ffi_vesk_py_buffer_free",
      "ffi_vesk_py_buffer_reserve", "ffi_vesk_py_contract_version", "ffi_vesk_py_live_counts",
      "ffi_vesk_py_set_host_gate",
      "META_NAMESPACE_VESK", "META_INTERFACE_VESK", "vesk_py_fn_func_init_logger",
  };
  // Each result type has its own four future functions, so 12 types times 4 operations give 48
  // names; "poll" with "f32" becomes ffi_vesk_py_future_poll_f32.
  for (const char* type : {"f32", "f64", "i8", "i16", "i32", "i64", "u8", "u16", "u32", "u64", "buffer", "void"}) {
    for (const char* op : {"poll", "cancel", "complete", "free"}) {
      names.insert(std::string("ffi_vesk_py_future_") + op + "_" + type);
    }
  }
  // Constructors, methods and callback methods with a checksum.
  for (const char* stem : {
           "constructor_veskagent_new", "constructor_veskagent_with_llm", "constructor_veskagent_with_memory",
           "constructor_veskagent_with_memory_and_llm", "constructor_veskagent_with_tools",
           "constructor_veskagent_with_tools_and_llm", "constructor_veskagent_with_tools_and_memory",
           "constructor_veskagent_with_tools_memory_and_llm", "constructor_veskworkflowruntime_new",
           "func_init_logger", "method_veskagent_clear_agent_loop_handler", "method_veskagent_configure_workflow",
           "method_veskagent_run", "method_veskagent_run_with_events", "method_veskagent_run_with_trace",
           "method_veskagent_set_agent_loop_handler", "method_veskworkflowruntime_inspect_json",
           "method_veskworkflowruntime_list_runs_json", "method_veskworkflowruntime_list_workflows_json",
           "method_veskworkflowruntime_resume_json", "method_veskworkflowruntime_start_json",
           "method_veskworkflowruntime_submit_intervention_json", "method_veskagentloophandler_run",
           "method_veskllmhandler_complete", "method_veskmemoryhandler_consolidate",
           "method_veskmemoryhandler_flush", "method_veskmemoryhandler_recall", "method_veskmemoryhandler_record",
           "method_veskstephandler_on_step", "method_vesktoolhandler_execute"}) {
    names.insert(std::string("vesk_py_checksum_") + stem);
  }
  // Callback-table registrations and the objects' functions.
  for (const char* stem : {"veskagentloophandler", "veskllmhandler", "veskmemoryhandler", "veskstephandler",
                           "vesktoolhandler"}) {
    names.insert(std::string("vesk_py_fn_init_callback_vtable_") + stem);
  }
  // This list differs from the checksum list on purpose: clone and free functions appear only
  // here, while the handlers' own methods appear only there, because the library reaches those
  // through the callback tables instead of exporting them.
  for (const char* stem : {
           "constructor_veskagent_new", "constructor_veskagent_with_llm", "constructor_veskagent_with_memory",
           "constructor_veskagent_with_memory_and_llm", "constructor_veskagent_with_tools",
           "constructor_veskagent_with_tools_and_llm", "constructor_veskagent_with_tools_and_memory",
           "constructor_veskagent_with_tools_memory_and_llm", "clone_veskagent", "free_veskagent",
           "method_veskagent_run", "method_veskagent_run_with_trace", "method_veskagent_run_with_events",
           "method_veskagent_configure_workflow", "method_veskagent_set_agent_loop_handler",
           "method_veskagent_clear_agent_loop_handler", "constructor_veskworkflowruntime_new",
           "clone_veskworkflowruntime", "free_veskworkflowruntime",
           "method_veskworkflowruntime_list_workflows_json", "method_veskworkflowruntime_list_runs_json",
           "method_veskworkflowruntime_inspect_json", "method_veskworkflowruntime_start_json",
           "method_veskworkflowruntime_resume_json", "method_veskworkflowruntime_submit_intervention_json"}) {
    names.insert(std::string("vesk_py_fn_") + stem);
  }
  return names;
}

TEST(Exports, SharedLibraryExportsExactlyTheInterface) {
  // -D reads the dynamic symbol table, which is what a loading host can see, and --defined-only
  // drops the symbols the library merely imports. The quotes keep a path with spaces as one shell
  // word.
  const std::string command = std::string("nm -D --defined-only '") + VESK_PY_LIBRARY_PATH + "'";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::set<std::string> exported;
  char line[512];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    char address[64], kind[8], name[400];
    // A defined symbol prints as address, kind and name; a line with fewer fields is skipped. The
    // kind is not checked, so exported data counts as well as functions. Each width is one below
    // its array's size, leaving room for the terminating null.
    if (std::sscanf(line, "%63s %7s %399s", address, kind, name) == 3) exported.insert(name);
  }
  // popen succeeds even when the shell cannot find nm; that shows up only here, as a nonzero exit
  // status. Stopping now reports the command instead of a misleading list of absent names.
  ASSERT_EQ(pclose(pipe), 0) << command;
  // Equality works both ways: a missing name fails, and so does an extra symbol that leaks out of
  // the library.
  EXPECT_EQ(exported, ExpectedExports());
}

}  // namespace
