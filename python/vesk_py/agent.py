"""VeskAgent: an agent of the library, driven from Python."""

import ctypes
from typing import List, Optional, Sequence

from . import codec
from ._callbacks import handles
from ._ffi import CallStatus
from ._objects import LibraryObject, instance_arg, list_arg, optional_text_arg, text_arg
from .codec import VeskExecutionStep, VeskRunTrace, VeskTool
from .future import _answers, _Arguments
from .handlers import (VeskAgentLoopHandler, VeskLlmHandler, VeskMemoryHandler, VeskStepHandler,
                       VeskToolHandler)

# A run's trace: `output` (the reply) and `steps` (a list of ExecutionStep).
RunTrace = VeskRunTrace
ExecutionStep = VeskExecutionStep

_U32_MAX = 0xFFFFFFFF

class VeskAgent(LibraryObject):
    """An agent: a name, a system prompt, a model identifier and an iteration
    limit, with optional host tools, memories and handlers.

    Construct it with one of the class methods; they return at once, the
    agent starts on its own worker thread. An agent that cannot start (no
    model handler, an invalid tool schema, unusable directories) answers
    every run with a reply beginning "Initialization error: ".

    Use it as a context manager or call close() when done; pending calls
    keep the agent alive until they end. The run methods are coroutines; a
    plain thread calls one with its own asyncio.run(agent.run(...)). Any
    number of threads may call it, and close it, at once: a call that comes
    after close() raises ValueError("the agent is closed"). copy.copy and
    copy.deepcopy give another VeskAgent for the same agent (same worker,
    sessions and handlers) with a reference of its own, closed on its own.
    """

    _NAME = "agent"
    _CLONE = "vesk_py_fn_clone_veskagent"
    _FREE = "vesk_py_fn_free_veskagent"

    def __init__(self, _owned: list):
        self._adopt(_owned)

    # ---- construction

    @classmethod
    def _construct(cls, export: str, name: str, system_prompt: str, model: str, max_iterations: int,
                   workspace_home: Optional[str], parts: Sequence) -> "VeskAgent":
        """`parts`: the variant's arguments in order, each serialised bytes or
        a handler object already checked with instance_arg (the callers build
        the list, so every handler is checked before anything is lent)."""
        from . import _lib, buffers
        texts = [text_arg(name, "name"), text_arg(system_prompt, "system_prompt"), text_arg(model, "model")]
        if not isinstance(max_iterations, int):
            raise TypeError(f"max_iterations must be int, not {type(max_iterations).__name__}")
        if not 0 <= max_iterations <= _U32_MAX:
            raise ValueError(f"max_iterations must be an int from 0 to {_U32_MAX}")
        home = optional_text_arg(workspace_home, "workspace_home")
        # What is taken for the constructor is recorded as it is taken: an
        # interrupt at any point leaves the answer thread to give back what
        # the library never got, or the agent that nothing adopted. Once
        # passed, every argument belongs to the library, which releases each
        # buffer and gives each handle back, also when it fails.
        record, status = _Arguments(_lib, release_created=getattr(_lib, cls._FREE)), CallStatus()
        try:
            args = []
            for part in texts + [max_iterations, home] + list(parts):
                if isinstance(part, bytes):
                    buffers.take_into(record.arguments, part)
                    args.append(record.arguments[-1])
                elif isinstance(part, int):
                    args.append(part)
                else:
                    record.lent.append(handles.lend(part))
                    args.append(record.lent[-1])
            record.export(getattr(_lib, export), *args, ctypes.byref(status))
            buffers.check(status)
            return cls(record.exported)
        except BaseException:
            _answers.give_up(record)
            raise

    @staticmethod
    def _tools(tools: Sequence[VeskTool]) -> bytes:
        return codec.lower_tool_list(list_arg(tools, "tools", VeskTool))

    @staticmethod
    def _memories(memories: Sequence[str]) -> bytes:
        return codec.lower_string_list(list_arg(memories, "memories", str))

    @classmethod
    def new(cls, name: str, system_prompt: str, model: str, max_iterations: int, *,
            workspace_home: Optional[str] = None) -> "VeskAgent":
        """An agent without handlers. There is no built-in model, so it always
        answers with its initialisation error."""
        return cls._construct("vesk_py_fn_constructor_veskagent_new", name, system_prompt, model,
                              max_iterations, workspace_home, [])

    @classmethod
    def with_llm(cls, name: str, system_prompt: str, model: str, max_iterations: int,
                 llm_handler: VeskLlmHandler, *, workspace_home: Optional[str] = None) -> "VeskAgent":
        """An agent whose model calls go to `llm_handler`."""
        return cls._construct("vesk_py_fn_constructor_veskagent_with_llm", name, system_prompt, model,
                              max_iterations, workspace_home, [instance_arg(llm_handler, VeskLlmHandler)])

    @classmethod
    def with_memory(cls, name: str, system_prompt: str, model: str, max_iterations: int,
                    memories: Sequence[str], memory_handler: VeskMemoryHandler, *,
                    workspace_home: Optional[str] = None) -> "VeskAgent":
        """An agent whose memories are the named ones of `memory_handler`
        (no model handler: it cannot start)."""
        return cls._construct("vesk_py_fn_constructor_veskagent_with_memory", name, system_prompt, model,
                              max_iterations, workspace_home,
                              [cls._memories(memories), instance_arg(memory_handler, VeskMemoryHandler)])

    @classmethod
    def with_memory_and_llm(cls, name: str, system_prompt: str, model: str, max_iterations: int,
                            memories: Sequence[str], memory_handler: VeskMemoryHandler,
                            llm_handler: VeskLlmHandler, *,
                            workspace_home: Optional[str] = None) -> "VeskAgent":
        """An agent with host memories and a model handler."""
        return cls._construct("vesk_py_fn_constructor_veskagent_with_memory_and_llm", name, system_prompt,
                              model, max_iterations, workspace_home,
                              [cls._memories(memories), instance_arg(memory_handler, VeskMemoryHandler),
                               instance_arg(llm_handler, VeskLlmHandler)])

    @classmethod
    def with_tools(cls, name: str, system_prompt: str, model: str, max_iterations: int,
                   tools: Sequence[VeskTool], tool_handler: VeskToolHandler, *,
                   workspace_home: Optional[str] = None) -> "VeskAgent":
        """An agent with host tools (no model handler: it cannot start)."""
        return cls._construct("vesk_py_fn_constructor_veskagent_with_tools", name, system_prompt, model,
                              max_iterations, workspace_home,
                              [cls._tools(tools), instance_arg(tool_handler, VeskToolHandler)])

    @classmethod
    def with_tools_and_llm(cls, name: str, system_prompt: str, model: str, max_iterations: int,
                           tools: Sequence[VeskTool], tool_handler: VeskToolHandler,
                           llm_handler: VeskLlmHandler, *,
                           workspace_home: Optional[str] = None) -> "VeskAgent":
        """An agent with host tools and a model handler."""
        return cls._construct("vesk_py_fn_constructor_veskagent_with_tools_and_llm", name, system_prompt,
                              model, max_iterations, workspace_home,
                              [cls._tools(tools), instance_arg(tool_handler, VeskToolHandler),
                               instance_arg(llm_handler, VeskLlmHandler)])

    @classmethod
    def with_tools_and_memory(cls, name: str, system_prompt: str, model: str, max_iterations: int,
                              tools: Sequence[VeskTool], tool_handler: VeskToolHandler,
                              memories: Sequence[str], memory_handler: VeskMemoryHandler, *,
                              workspace_home: Optional[str] = None) -> "VeskAgent":
        """An agent with host tools and memories (no model handler: it cannot
        start)."""
        return cls._construct("vesk_py_fn_constructor_veskagent_with_tools_and_memory", name, system_prompt,
                              model, max_iterations, workspace_home,
                              [cls._tools(tools), instance_arg(tool_handler, VeskToolHandler),
                               cls._memories(memories), instance_arg(memory_handler, VeskMemoryHandler)])

    @classmethod
    def with_tools_memory_and_llm(cls, name: str, system_prompt: str, model: str, max_iterations: int,
                                  tools: Sequence[VeskTool], tool_handler: VeskToolHandler,
                                  memories: Sequence[str], memory_handler: VeskMemoryHandler,
                                  llm_handler: VeskLlmHandler, *,
                                  workspace_home: Optional[str] = None) -> "VeskAgent":
        """An agent with host tools, host memories and a model handler."""
        return cls._construct("vesk_py_fn_constructor_veskagent_with_tools_memory_and_llm", name,
                              system_prompt, model, max_iterations, workspace_home,
                              [cls._tools(tools), instance_arg(tool_handler, VeskToolHandler),
                               cls._memories(memories), instance_arg(memory_handler, VeskMemoryHandler),
                               instance_arg(llm_handler, VeskLlmHandler)])

    # ---- runs

    async def _run(self, export: str, session_id: str, user_message: str, step_handler=None) -> bytes:
        texts = [text_arg(session_id, "session_id"), text_arg(user_message, "user_message")]
        if step_handler is not None:
            instance_arg(step_handler, VeskStepHandler)
        return await self._buffer_call(export, texts, step_handler)

    async def run(self, session_id: str, user_message: str) -> str:
        """Runs one turn of the session and returns the final reply. Worker
        and initialisation failures come back as the reply text.

        Cancelling the awaiting task raises CancelledError in it at once,
        without waiting for the worker. A task cancelled before it first
        ran has sent nothing. Otherwise the run is already in the agent's
        queue and is not withdrawn: the worker still runs it in its turn,
        to its end (memories recorded, session saved), and discards the
        reply; later runs on this agent wait for it as for any other."""
        data = await self._run("vesk_py_fn_method_veskagent_run", session_id, user_message)
        return data.decode("utf-8", errors="replace")

    async def run_with_trace(self, session_id: str, user_message: str) -> RunTrace:
        """Runs one turn and returns the reply with the turn's steps.
        Cancelling works as for run."""
        data = await self._run("vesk_py_fn_method_veskagent_run_with_trace", session_id, user_message)
        return codec.lift_run_trace(data)

    async def run_with_events(self, session_id: str, user_message: str,
                              step_handler: VeskStepHandler) -> RunTrace:
        """Like run_with_trace; `step_handler` also sees each step as it is
        recorded, before the call completes. Cancelling works as for run;
        the step handler keeps seeing the steps of the run it belongs to."""
        instance_arg(step_handler, VeskStepHandler)
        data = await self._run("vesk_py_fn_method_veskagent_run_with_events", session_id, user_message,
                               step_handler)
        return codec.lift_run_trace(data)

    # ---- configuration

    def configure_workflow(self, agent_id: str, capabilities: List[str]) -> None:
        """Sets the id and capabilities by which workflow runtimes built
        afterwards over this agent route tasks to it."""
        agent_id_bytes = text_arg(agent_id, "agent_id")
        listed = codec.lower_string_list(list_arg(capabilities, "capabilities", str))
        self._call("vesk_py_fn_method_veskagent_configure_workflow", [agent_id_bytes, listed])

    def set_agent_loop_handler(self, handler: VeskAgentLoopHandler) -> None:
        """Lets `handler` run the agent's turns from the next run on
        (replacing an earlier one). Blocks until the runs queued before have
        ended; never call it from inside one of this agent's handlers."""
        self._call("vesk_py_fn_method_veskagent_set_agent_loop_handler",
                   handler=instance_arg(handler, VeskAgentLoopHandler))

    def clear_agent_loop_handler(self) -> None:
        """Goes back to the built-in loop (blocks like set_agent_loop_handler)."""
        self._call("vesk_py_fn_method_veskagent_clear_agent_loop_handler")
