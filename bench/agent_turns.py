"""The agent-turn protocol driven from Python through libvesk_py.

One agent, one session; a zero-latency scripted model handler asks for K
calls of a trivial host tool, then answers; 100 turns in a row, so the
session grows by K + 3 messages a turn. Prints one JSON line per
configuration (K = 1 and 3; the default memory stores, or none: a memory
handler with no memory names) with the medians of turns 1-10 and 91-100 in
milliseconds and the cost each message already in the session adds to a
turn, in microseconds. Files are on disk, in a temporary directory.

    PYTHONPATH=python /usr/bin/python3 bench/agent_turns.py [--runs=5]
"""

import asyncio
import json
import statistics
import sys
import tempfile
import time

from vesk_py import VeskAgent, VeskLlmHandler, VeskMemoryHandler, VeskTool, VeskToolHandler

TURNS = 100
ANSWER = ("Here is what I found: the item is in stock, ships in two days, and the price has not "
          "changed since last week. Anything else?")


class ScriptedModel(VeskLlmHandler):
    """Asks for K tool calls after a user message, answers after the results.

    It looks only at the role of the last message, found from the end of the
    text, so the host's own cost does not grow with the session.
    """

    def __init__(self, k):
        self.k = k
        self.calls = 0

    def complete(self, model, messages_json, tools_json):
        last = messages_json.rfind('{"role":"')
        if messages_json.startswith("User", last + 9):
            calls = []
            for i in range(self.k):
                self.calls += 1
                calls.append(json.dumps({"id": f"call-{self.calls}-{i}", "type": "function",
                                         "function": {"name": "lookup",
                                                      "arguments": json.dumps({"item": str(i)})}}))
            return json.dumps({"content": "", "tool_calls": calls, "model": model})
        return json.dumps({"content": ANSWER, "tool_calls": [], "model": model})


class Lookup(VeskToolHandler):
    def execute(self, name, arguments_json, agent_dir, workspace_dir, sessions_dir):
        return "item: widget; stock: 17; ships: 2 days; price: 12.50 EUR; notes: none"


class NoMemory(VeskMemoryHandler):
    """Never called: the agent is given no memory names."""


LOOKUP = VeskTool(name="lookup", description="Looks an item up.",
                  parameters_json='{"type":"object","properties":{"item":{"type":"string"}}}')


def make_agent(k, default_stores, home):
    args = ("Bench", "You help with stock questions.", "bench", 10, [LOOKUP], Lookup())
    if default_stores:
        return VeskAgent.with_tools_and_llm(*args, ScriptedModel(k), workspace_home=home)
    return VeskAgent.with_tools_memory_and_llm(*args, [], NoMemory(), ScriptedModel(k),
                                               workspace_home=home)


async def run_once(k, default_stores, early, late):
    with tempfile.TemporaryDirectory() as home, make_agent(k, default_stores, home) as agent:
        for turn in range(1, TURNS + 1):
            message = f"Turn {turn}: is the widget still in stock, and how fast does it ship?"
            start = time.perf_counter()
            reply = await agent.run("bench-session", message)
            elapsed = (time.perf_counter() - start) * 1e6
            if not reply.startswith("Here is what I found"):
                raise RuntimeError(f"unexpected reply: {reply}")
            if turn <= 10:
                early.append(elapsed)
            if turn > TURNS - 10:
                late.append(elapsed)


def main():
    runs = 5
    for arg in sys.argv[1:]:
        if arg.startswith("--runs="):
            runs = int(arg.split("=", 1)[1])
    for k in (1, 3):
        for default_stores in (True, False):
            early, late = [], []
            for _ in range(runs):
                asyncio.run(run_once(k, default_stores, early, late))
            early_us, late_us = statistics.median(early), statistics.median(late)
            # Messages in the session when a turn starts: the system message
            # and K + 3 per earlier turn; the medians sit at turns 5.5 and 95.5.
            messages_between = (TURNS - 10) * (k + 3)
            print(json.dumps({
                "bench": "agent_turns_python", "k": k, "stores": "default" if default_stores else "none",
                "files": "disk", "runs": runs, "session_messages": 1 + TURNS * (k + 3),
                "turns_1_10_ms": round(early_us / 1000, 3), "turns_91_100_ms": round(late_us / 1000, 3),
                "slope_us_per_message": round((late_us - early_us) / messages_between, 3),
            }), flush=True)


if __name__ == "__main__":
    main()
