"""Handler base classes: the objects through which the library reaches the
host.

Subclass one, implement its methods and pass an instance to a VeskAgent
constructor or method. The library calls the methods synchronously on the
agent's worker thread (never two at once for one agent; an object shared by
several agents can be entered from several threads). An exception raised by
a method has its traceback printed on standard error and is a fatal error
for that agent: its worker ends, the run in progress and the runs queued
behind it answer "Worker error: agent worker dropped reply channel", later
calls "Worker error: agent worker has stopped". A handler must not wait for
another call to the same agent.
"""

from typing import List

from .codec import VeskExecutionStep, VeskMemoryEntry


class VeskLlmHandler:
    """The model. Without one, an agent cannot start."""

    def complete(self, model: str, messages_json: str, tools_json: str) -> str:
        """Answers one model call.

        `model` is the agent's model text as given to its constructor;
        `messages_json` the conversation, a JSON array of objects with
        "role" ("System", "User", "Assistant" or "Tool"), "content" and
        "tool_call_id" (null when absent); `tools_json` the tools, a JSON
        array of objects with "name" and "description", sorted by name.

        Return the reply as the JSON object {"content": str, "tool_calls":
        [call, ...]} ("tool_calls" optional; each call {"id": ...,
        "function": {"name": ..., "arguments": ...}}, as an object or its
        JSON text; "model", "finish_reason" and "usage" are accepted and
        not used), or as plain text that is not JSON (the reply's content).
        Any other JSON, a bare JSON answer included, reads as an empty
        reply, which is retried: wrap it as {"content": ...}.
        """
        raise NotImplementedError


class VeskToolHandler:
    """Runs the host tools given to the agent's constructor."""

    def execute(self, name: str, arguments_json: str, agent_dir: str, workspace_dir: str,
                sessions_dir: str) -> str:
        """Runs the tool `name` with its arguments (compact JSON) and returns
        its output text; report a tool's own failure inside the text."""
        raise NotImplementedError


class VeskMemoryHandler:
    """Keeps the memories named in the agent's constructor."""

    def record(self, memory_name: str, session_id: str, user_message: str, assistant_reply: str) -> None:
        """Told of each finished turn."""
        raise NotImplementedError

    def recall(self, memory_name: str, session_id: str, query: str, limit: int) -> List[VeskMemoryEntry]:
        """Entries for a new session's first turn; `limit` is the number
        wanted from this memory."""
        raise NotImplementedError

    def flush(self, memory_name: str, session_id: str) -> None:
        """Called after every save of the session."""
        raise NotImplementedError

    def consolidate(self, memory_name: str, session_id: str) -> None:
        """Called after each turn's records."""
        raise NotImplementedError


class VeskStepHandler:
    """Sees the steps of a run_with_events call as they happen."""

    def on_step(self, step: VeskExecutionStep) -> None:
        raise NotImplementedError


class VeskAgentLoopHandler:
    """Takes over whole turns once installed with set_agent_loop_handler."""

    def run(self, request_json: str) -> str:
        """Runs one turn. `request_json` holds the session id, the user
        message, the agent's name, model, iteration limit and system prompt,
        the conversation ("messages"), the tools and the three directories.
        Return a JSON object with "content" (or "output"), optionally
        "steps" and "messages" (the conversation to store), or plain text."""
        raise NotImplementedError
