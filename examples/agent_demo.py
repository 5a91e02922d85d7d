"""A Python host driving one agent through the library.

The model is a scripted handler: it first asks for the host tool
`word_count`, then for the built-in `write_file`, then answers. A memory
handler keeps the memory "notes" in a dict, and a step handler prints the
steps as the agent records them.
"""

import asyncio
import json
import os
import tempfile

from vesk_py import (ExecutionStep, VeskAgent, VeskLlmHandler, VeskMemoryEntry, VeskMemoryHandler,
                     VeskMemoryKind, VeskStepHandler, VeskTool, VeskToolHandler)


def tool_call(call_id, name, arguments):
    return json.dumps({"id": call_id, "type": "function",
                       "function": {"name": name, "arguments": json.dumps(arguments)}})


class ScriptedModel(VeskLlmHandler):
    def complete(self, model, messages_json, tools_json):
        messages = json.loads(messages_json)
        tool_results = [m["content"] for m in messages if m["role"] == "Tool"]
        if not tool_results:
            calls = [tool_call("call-1", "word_count", {"text": messages[-1]["content"]})]
            return json.dumps({"content": "Counting words first.", "tool_calls": calls, "model": model})
        if len(tool_results) == 1:
            calls = [tool_call("call-2", "write_file", {"path": "count.txt", "content": tool_results[0]})]
            return json.dumps({"content": "Saving the count.", "tool_calls": calls, "model": model})
        return f"Your message has {tool_results[0]} words; the count is saved in count.txt."


class WordCount(VeskToolHandler):
    def execute(self, name, arguments_json, agent_dir, workspace_dir, sessions_dir):
        return str(len(json.loads(arguments_json)["text"].split()))


class DictMemory(VeskMemoryHandler):
    def __init__(self):
        self.turns = {}

    def record(self, memory_name, session_id, user_message, assistant_reply):
        self.turns.setdefault(session_id, []).append((user_message, assistant_reply))
        print(f"   memory {memory_name}: recorded a turn of {session_id}")

    def recall(self, memory_name, session_id, query, limit):
        return [VeskMemoryEntry(f"note-{i}", f"earlier: {user}", VeskMemoryKind.RECENT, 1.0, 0)
                for i, (user, _) in enumerate(self.turns.get(session_id, [])[-limit:])]

    def flush(self, memory_name, session_id):
        pass

    def consolidate(self, memory_name, session_id):
        pass


class PrintSteps(VeskStepHandler):
    def on_step(self, step: ExecutionStep):
        print(f"   step {step.index} [{step.phase}] {step.kind}: {step.detail}")


async def main(home):
    tools = [VeskTool("word_count", "Counts the words of a text.",
                      json.dumps({"type": "object", "properties": {"text": {"type": "string"}}}))]
    with VeskAgent.with_tools_memory_and_llm("Demo Agent", "Be brief.", "scripted", 6, tools, WordCount(),
                                             ["notes"], DictMemory(), ScriptedModel(),
                                             workspace_home=home) as agent:
        trace = await agent.run_with_events("demo", "count the words of this message", PrintSteps())
        print(f"reply: {trace.output}")
        written = os.path.join(home, ".brellowick", "agents", "demo-agent", "tasks", "demo", "count.txt")
        with open(written) as f:
            print(f"count.txt holds: {f.read()}")


if __name__ == "__main__":
    with tempfile.TemporaryDirectory(prefix="vesk-py-demo-") as workspace:
        asyncio.run(main(workspace))
