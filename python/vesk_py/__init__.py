"""Python host module of the vesk agent runtime library.

Importing it loads libvesk_py.so (from VESK_PY_LIB, or next to this
package, where a build without sanitizers links its fresh library), checks
that the library's contract version and every checksum match this module (a
mismatch raises ContractMismatchError, an ImportError) and registers the
callback tables through which the library calls handler objects.

    import asyncio, vesk_py

    class Model(vesk_py.VeskLlmHandler):
        def complete(self, model, messages_json, tools_json):
            return "Hello."

    with vesk_py.VeskAgent.with_llm("helper", "Be brief.", "my-model", 4, Model(),
                                    workspace_home="vesk-home") as agent:
        print(asyncio.run(agent.run("session-1", "Hi")))

The agent keeps its sessions and memories under workspace_home (without
it, under $HOME). Every agent also has the built-in tools exec, read_file
and write_file, which act with this process's rights (see README.md).
Workflow runtimes (VeskWorkflowRuntime) run JSON-defined workflows whose
tasks go to such agents; their methods return JSON texts.
"""

from . import _objects, codec
from ._ffi import (CallCancelledError, ContractMismatchError, VeskError, load)
from ._ffi import Buffers as _Buffers
from ._callbacks import build_tables as _build_tables
from ._objects import text_arg as _text_arg
from .agent import ExecutionStep, RunTrace, VeskAgent
from .codec import VeskExecutionStep, VeskMemoryEntry, VeskMemoryKind, VeskRunTrace, VeskTool
from .future import FutureFamily, wait, wait_async
from .handlers import (VeskAgentLoopHandler, VeskLlmHandler, VeskMemoryHandler, VeskStepHandler,
                       VeskToolHandler)
from .workflow import VeskWorkflowRuntime

_lib = load()
buffers = _Buffers(_lib)
_tables = _build_tables(_lib, buffers)  # kept for the process's lifetime
_objects.set_host_gate(_lib)

# The future families of the result types, by name ("buffer", "u32", ...).
futures = {name: FutureFamily(_lib, buffers, name) for name in
           ("f32", "f64", "i8", "i16", "i32", "i64", "u8", "u16", "u32", "u64", "buffer", "void")}


def contract_version() -> int:
    return _lib.ffi_vesk_py_contract_version()


def init_logger(filter: str) -> None:
    """Installs the process-wide log output once: lines on standard output,
    filtered by `filter` unless VESK_LOG holds a valid filter."""
    buffers.call(_lib.vesk_py_fn_func_init_logger, buffers.from_bytes(_text_arg(filter, "filter")))


__all__ = [
    "CallCancelledError", "ContractMismatchError", "ExecutionStep", "RunTrace", "VeskAgent", "VeskAgentLoopHandler",
    "VeskError", "VeskExecutionStep", "VeskLlmHandler", "VeskMemoryEntry", "VeskMemoryHandler", "VeskMemoryKind",
    "VeskRunTrace", "VeskStepHandler", "VeskTool", "VeskToolHandler", "VeskWorkflowRuntime", "init_logger",
]
