"""The functions of the interface that carry a checksum, with their
signatures in interface terms. The library keeps the same table; each
checksum is fnv16 of "<stem>(<argument types>)-><result>", so a module whose
declaration of a function differs from the library's is caught at import.
"""

CONTRACT_VERSION = 30

_AGENT_ARGS = ["string", "string", "string", "u32", "optional<string>"]

# (stem of the exported names, argument types, result type)
SIGNATURES = [
    ("constructor_veskagent_new", _AGENT_ARGS, "VeskAgent"),
    ("constructor_veskagent_with_llm", _AGENT_ARGS + ["VeskLlmHandler"], "VeskAgent"),
    ("constructor_veskagent_with_memory", _AGENT_ARGS + ["list<string>", "VeskMemoryHandler"], "VeskAgent"),
    ("constructor_veskagent_with_memory_and_llm",
     _AGENT_ARGS + ["list<string>", "VeskMemoryHandler", "VeskLlmHandler"], "VeskAgent"),
    ("constructor_veskagent_with_tools", _AGENT_ARGS + ["list<VeskTool>", "VeskToolHandler"], "VeskAgent"),
    ("constructor_veskagent_with_tools_and_llm",
     _AGENT_ARGS + ["list<VeskTool>", "VeskToolHandler", "VeskLlmHandler"], "VeskAgent"),
    ("constructor_veskagent_with_tools_and_memory",
     _AGENT_ARGS + ["list<VeskTool>", "VeskToolHandler", "list<string>", "VeskMemoryHandler"], "VeskAgent"),
    ("constructor_veskagent_with_tools_memory_and_llm",
     _AGENT_ARGS + ["list<VeskTool>", "VeskToolHandler", "list<string>", "VeskMemoryHandler", "VeskLlmHandler"],
     "VeskAgent"),
    ("constructor_veskworkflowruntime_new",
     ["list<VeskAgent>", "list<string>", "list<string>", "optional<string>"], "VeskWorkflowRuntime"),
    ("func_init_logger", ["string"], "void"),
    ("method_veskagent_clear_agent_loop_handler", ["VeskAgent"], "void"),
    ("method_veskagent_configure_workflow", ["VeskAgent", "string", "list<string>"], "void"),
    ("method_veskagent_run", ["VeskAgent", "string", "string"], "async<string>"),
    ("method_veskagent_run_with_events", ["VeskAgent", "string", "string", "VeskStepHandler"], "async<VeskRunTrace>"),
    ("method_veskagent_run_with_trace", ["VeskAgent", "string", "string"], "async<VeskRunTrace>"),
    ("method_veskagent_set_agent_loop_handler", ["VeskAgent", "VeskAgentLoopHandler"], "void"),
    ("method_veskworkflowruntime_inspect_json", ["VeskWorkflowRuntime", "string"], "async<string>"),
    ("method_veskworkflowruntime_list_runs_json", ["VeskWorkflowRuntime"], "async<string>"),
    ("method_veskworkflowruntime_list_workflows_json", ["VeskWorkflowRuntime"], "async<string>"),
    ("method_veskworkflowruntime_resume_json", ["VeskWorkflowRuntime", "string"], "async<string>"),
    ("method_veskworkflowruntime_start_json", ["VeskWorkflowRuntime", "string"], "async<string>"),
    ("method_veskworkflowruntime_submit_intervention_json",
     ["VeskWorkflowRuntime", "string", "string", "optional<string>"], "async<string>"),
    ("method_veskagentloophandler_run", ["string"], "string"),
    ("method_veskllmhandler_complete", ["string", "string", "string"], "string"),
    ("method_veskmemoryhandler_consolidate", ["string", "string"], "void"),
    ("method_veskmemoryhandler_flush", ["string", "string"], "void"),
    ("method_veskmemoryhandler_recall", ["string", "string", "string", "u32"], "list<VeskMemoryEntry>"),
    ("method_veskmemoryhandler_record", ["string", "string", "string", "string"], "void"),
    ("method_veskstephandler_on_step", ["VeskExecutionStep"], "void"),
    ("method_vesktoolhandler_execute", ["string", "string", "string", "string", "string"], "string"),
]


def fnv16(text: str) -> int:
    """32-bit FNV-1a over the UTF-8 bytes, folded to 16 bits."""
    h = 2166136261
    for byte in text.encode("utf-8"):
        h ^= byte
        h = (h * 16777619) & 0xFFFFFFFF
    return (h >> 16) ^ (h & 0xFFFF)


def signature_text(stem: str, args: list, result: str) -> str:
    return f"{stem}({','.join(args)})->{result}"


def expected_checksums() -> dict:
    """Export name of each checksum function -> the value this module expects."""
    return {
        f"vesk_py_checksum_{stem}": fnv16(signature_text(stem, args, result))
        for stem, args, result in SIGNATURES
    }
