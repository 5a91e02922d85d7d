"""VeskWorkflowRuntime: a workflow runtime of the library, driven from Python."""

import ctypes
from typing import Optional, Sequence

from . import codec
from ._ffi import CallStatus
from ._objects import LibraryObject, list_arg, optional_text_arg, text_arg
from .agent import VeskAgent
from .future import _answers, _Arguments


class VeskWorkflowRuntime(LibraryObject):
    """Runs JSON-defined workflows whose tasks go to the given agents.

    `agents` are VeskAgent objects; a task reaches the agent whose workflow
    id (its name, unless configure_workflow set another) or capabilities
    its target names, as registered when the runtime starts. `tasks_json`
    and `workflows_json` hold one task definition or one workflow definition
    each, as JSON text. Runs are stored under `workspace_home`
    (".brellowick/workflows/runs"), or under the current directory.

    The constructor returns at once; the runtime starts on its own worker
    thread. Every method returns the worker's reply, a JSON text; every
    failure, a runtime that could not start included, is the JSON object
    {"error": "..."}. Calls are served one at a time, in the order made.

    Cancelling the task that awaits a method raises CancelledError in it at
    once. A task cancelled before it first ran has sent nothing; otherwise
    the request is already in the runtime's queue and the worker still
    carries it out in its turn (a cancelled start_json still creates and
    runs its workflow) and discards the reply.

    Use it as a context manager or call close() when done; pending calls
    keep the runtime (and its agents) alive until they end. As for
    VeskAgent, calls after close() raise ValueError("the workflow runtime
    is closed"), and a copy (copy.copy or copy.deepcopy) is another handle
    on the same runtime, closed on its own.
    """

    _NAME = "workflow runtime"
    _CLONE = "vesk_py_fn_clone_veskworkflowruntime"
    _FREE = "vesk_py_fn_free_veskworkflowruntime"

    def __init__(self, agents: Sequence[VeskAgent], tasks_json: Sequence[str], workflows_json: Sequence[str],
                 workspace_home: Optional[str] = None):
        from . import _lib, buffers  # late: the package module loads the library
        agents = list_arg(agents, "agents", VeskAgent)
        tasks = self._texts(tasks_json, "tasks_json")
        workflows = self._texts(workflows_json, "workflows_json")
        encoded = [codec.lower_string_list(tasks), codec.lower_string_list(workflows),
                   optional_text_arg(workspace_home, "workspace_home")]
        # The constructor takes over one reference of each agent. What is
        # taken for it is recorded as it is taken: a closed agent
        # (ValueError), or an interrupt at any point, leaves the answer
        # thread to give back what the library never got (the references
        # taken, the buffers), or the runtime that nothing adopted. Once
        # passed, every argument belongs to the library, also when it fails.
        record = _Arguments(_lib, release_reference=getattr(_lib, VeskAgent._FREE),
                            release_created=getattr(_lib, self._FREE))
        status = CallStatus()
        try:
            for agent in agents:
                agent._take_reference(record.references)
            for data in [codec.lower_handle_list(record.references)] + encoded:
                buffers.take_into(record.arguments, data)
            record.export(_lib.vesk_py_fn_constructor_veskworkflowruntime_new, *record.arguments,
                          ctypes.byref(status))
            buffers.check(status)
            self._adopt(record.exported)
        except BaseException:
            _answers.give_up(record)
            raise

    @staticmethod
    def _texts(values, what):
        values = list_arg(values, what, str)
        for value in values:
            text_arg(value, what)
        return values

    # ---- methods

    async def _call(self, method: str, *texts: bytes) -> str:
        data = await self._buffer_call(f"vesk_py_fn_method_veskworkflowruntime_{method}", texts)
        return data.decode("utf-8", errors="replace")

    async def list_workflows_json(self) -> str:
        """A JSON array of strings, each one workflow definition as the
        runtime read it (compact JSON, every field written, unknown keys
        dropped; not the text given), in workflow id order."""
        return await self._call("list_workflows_json")

    async def list_runs_json(self) -> str:
        """A JSON array of the stored runs' states, in run id order; a run
        whose state cannot be read is left out."""
        return await self._call("list_runs_json")

    async def inspect_json(self, run_id: str) -> str:
        """The stored state of one run."""
        return await self._call("inspect_json", text_arg(run_id, "run_id"))

    async def start_json(self, request_json: str) -> str:
        """Starts a run of {"workflow_id": ..., "input": ...} and runs it until
        it pauses or ends; the reply holds the events of this call."""
        return await self._call("start_json", text_arg(request_json, "request_json"))

    async def resume_json(self, run_id: str) -> str:
        """Continues a stored run, acting on the interventions answered since;
        the reply holds the events of this call."""
        return await self._call("resume_json", text_arg(run_id, "run_id"))

    async def submit_intervention_json(self, run_id: str, intervention_id: str,
                                       response: Optional[str] = None) -> str:
        """Records the reply to an intervention of a run and returns the
        run's state; the run goes on only at the next resume_json."""
        response_bytes = optional_text_arg(response, "response")
        return await self._call("submit_intervention_json", text_arg(run_id, "run_id"),
                                text_arg(intervention_id, "intervention_id"), response_bytes)
