"""VeskAgent through the real library, from the module's public API."""

import asyncio
import json
import os
import re
import subprocess
import sys
import threading
import weakref
from concurrent.futures import ThreadPoolExecutor

import pytest

import vesk_py
from conftest import eventually, given_back, run
from vesk_py import (VeskAgent, VeskAgentLoopHandler, VeskLlmHandler, VeskMemoryEntry, VeskMemoryHandler,
                     VeskMemoryKind, VeskStepHandler, VeskTool, VeskToolHandler)
from vesk_py._callbacks import handles

DROPPED = "Worker error: agent worker dropped reply channel"
STOPPED = "Worker error: agent worker has stopped"


def tool_reply(name, arguments, content=""):
    call = {"id": "call-1", "type": "function", "function": {"name": name, "arguments": json.dumps(arguments)}}
    return json.dumps({"content": content, "tool_calls": [json.dumps(call)], "model": "scripted"})


class Script(VeskLlmHandler):
    """Answers with `replies` in turn, the last one repeating; keeps every call."""

    def __init__(self, *replies):
        self.replies = list(replies)
        self.calls = []

    def complete(self, model, messages_json, tools_json):
        self.calls.append((model, json.loads(messages_json), json.loads(tools_json)))
        reply = self.replies[min(len(self.calls), len(self.replies)) - 1]
        if isinstance(reply, Exception):
            raise reply
        return reply


class ToolThenAnswer(VeskLlmHandler):
    """Asks for `tool` after each user message, answers once it has run."""

    def __init__(self, tool, answer):
        self.tool, self.answer = tool, answer

    def complete(self, model, messages_json, tools_json):
        if json.loads(messages_json)[-1]["role"] == "Tool":
            return self.answer
        return tool_reply(self.tool, {"a": 1})


class Tools(VeskToolHandler):
    def __init__(self):
        self.calls = []

    def execute(self, name, arguments_json, agent_dir, workspace_dir, sessions_dir):
        self.calls.append((name, arguments_json))
        return f"host {name} ran"


class Memory(VeskMemoryHandler):
    def __init__(self, entries=()):
        self.calls = []
        self.entries = list(entries)

    def record(self, memory_name, session_id, user_message, assistant_reply):
        self.calls.append(("record", memory_name))

    def recall(self, memory_name, session_id, query, limit):
        self.calls.append(("recall", memory_name, limit))
        return self.entries

    def flush(self, memory_name, session_id):
        self.calls.append(("flush", memory_name))

    def consolidate(self, memory_name, session_id):
        self.calls.append(("consolidate", memory_name))


class Steps(VeskStepHandler):
    def __init__(self):
        self.seen = []

    def on_step(self, step):
        self.seen.append(step)


class Loop(VeskAgentLoopHandler):
    def __init__(self, reply):
        self.reply = reply
        self.requests = []

    def run(self, request_json):
        self.requests.append(json.loads(request_json))
        return self.reply


BASE = ("Agent", "Be brief.", "model-x", 4)
NO_MODEL = ("Initialization error: No built-in LLM provider is available for model `model-x`. "
            "Supply a custom LlmProvider or enable the `universal-llm-provider` feature.")


def test_each_constructor_kind_runs_with_its_handlers(home):
    tool = VeskTool("lookup", "Looks things up.", '{"type":"object"}')
    answer = Script(tool_reply("lookup", {"q": "x"}), "answered")
    cases = {
        "new": (lambda: VeskAgent.new(*BASE, workspace_home=home), NO_MODEL),
        "with_llm": (lambda: VeskAgent.with_llm(*BASE, Script("plain"), workspace_home=home), "plain"),
        "with_memory": (lambda: VeskAgent.with_memory(*BASE, ["m"], Memory(), workspace_home=home), NO_MODEL),
        "with_memory_and_llm": (lambda: VeskAgent.with_memory_and_llm(
            *BASE, ["m"], Memory(), Script("remembered"), workspace_home=home), "remembered"),
        "with_tools": (lambda: VeskAgent.with_tools(*BASE, [tool], Tools(), workspace_home=home), NO_MODEL),
        "with_tools_and_llm": (lambda: VeskAgent.with_tools_and_llm(
            *BASE, [tool], Tools(), answer, workspace_home=home), "answered"),
        "with_tools_and_memory": (lambda: VeskAgent.with_tools_and_memory(
            *BASE, [tool], Tools(), ["m"], Memory(), workspace_home=home), NO_MODEL),
        "with_tools_memory_and_llm": (lambda: VeskAgent.with_tools_memory_and_llm(
            *BASE, [tool], Tools(), ["m"], Memory(), Script(tool_reply("lookup", {}), "all"),
            workspace_home=home), "all"),
    }
    for kind, (make, expected) in cases.items():
        with make() as agent:
            assert run(agent.run(f"session-{kind}", "hello")) == expected, kind
    assert answer.calls[0][2][-1]["name"] == "write_file"
    assert any(m["content"] == "host lookup ran" for m in answer.calls[1][1]), "the tool output reached the model"


def test_trace_steps_equal_the_steps_the_step_handler_saw(home):
    with VeskAgent.with_tools_and_llm(*BASE, [VeskTool("t", "", "{}")], Tools(), ToolThenAnswer("t", "done"),
                                      workspace_home=home) as agent:
        steps = Steps()
        events = run(agent.run_with_events("events", "go", steps))
        assert given_back(steps)  # before the call completed
        traced = run(agent.run_with_trace("traced", "go"))
    assert events.output == traced.output == "done"
    assert steps.seen == events.steps
    assert [s.index for s in events.steps] == list(range(1, len(events.steps) + 1))
    assert [(s.kind, s.phase) for s in events.steps] == [(s.kind, s.phase) for s in traced.steps]
    assert [s.kind for s in traced.steps] == ["start", "iteration", "tool_call", "tool_result", "continue",
                                              "iteration", "final"]


class EchoTool(VeskToolHandler):
    def execute(self, name, arguments_json, agent_dir, workspace_dir, sessions_dir):
        return json.loads(arguments_json)["t"]


# A step's preview of the arguments and of the output: whole up to 160
# characters (not bytes), else the first 160 and "...".
@pytest.mark.parametrize("text, output_preview, arguments_preview", [
    ("x" * 152, "x" * 152, '{"t":"' + "x" * 152 + '"}'),
    ("x" * 160, "x" * 160, '{"t":"' + "x" * 154 + "..."),
    ("x" * 161, "x" * 160 + "...", '{"t":"' + "x" * 154 + "..."),
    ("\u00e9" * 161, "\u00e9" * 160 + "...", '{"t":"' + "\u00e9" * 154 + "..."),
])
def test_tool_steps_preview_long_texts(home, text, output_preview, arguments_preview):
    model = Script(tool_reply("echo", {"t": text}), "done")
    with VeskAgent.with_tools_and_llm(*BASE, [VeskTool("echo", "", "{}")], EchoTool(), model,
                                      workspace_home=home) as agent:
        trace = run(agent.run_with_trace("s", "go"))
    details = {s.kind: s.detail for s in trace.steps if s.kind in ("tool_call", "tool_result")}
    assert details == {"tool_call": f"Calling tool `echo` with args {arguments_preview}",
                       "tool_result": f"Tool `echo` returned {output_preview}"}
    assert model.calls[1][1][-1]["content"] == text  # the model gets the whole output


def test_host_tools_by_name(home):
    tools = [VeskTool("dup", "first", "{}"), VeskTool("dup", "second", "[]"), VeskTool("", "nameless", "7"),
             VeskTool("exec", "host shell", '{"type":"object"}')]
    handler = Tools()
    model = Script(tool_reply("exec", {"cmd": "echo hi"}), tool_reply("", {"x": [1]}), "done")
    with VeskAgent.with_tools_and_llm(*BASE, tools, handler, model, workspace_home=home) as agent:
        assert run(agent.run("s", "go")) == "done"
    # The later "dup" wins, the empty name is a name, exec is the host's;
    # read_file and write_file stay built in.
    assert model.calls[0][2] == [
        {"name": "", "description": "nameless"}, {"name": "dup", "description": "second"},
        {"name": "exec", "description": "host shell"}, {"name": "read_file", "description": "Read file content."},
        {"name": "write_file", "description": "Write content to file."}]
    assert handler.calls == [("exec", '{"cmd":"echo hi"}'), ("", '{"x":[1]}')]


def test_invalid_parameters_json_is_the_initialisation_error(home, tmp_path):
    model, tools = Script("unused"), Tools()
    with VeskAgent.with_tools_and_llm(*BASE, [VeskTool("ok", "", "{}"), VeskTool("broken", "", "{")], tools, model,
                                      workspace_home=home) as agent:
        reply = run(agent.run("s", "go"))
    assert reply.startswith("Initialization error: Invalid parameters_json for tool 'broken': ")
    assert reply.endswith(" at line 1 column 1")
    assert model.calls == [] and tools.calls == []
    assert not (tmp_path / ".brellowick").exists()
    eventually(lambda: given_back(model, tools), "the handlers")


@pytest.mark.parametrize("names, calls", [
    (["a"], [("recall", "a", 6), ("record", "a"), ("consolidate", "a"), ("flush", "a")]),
    (["a", "b"], [("recall", "a", 3), ("recall", "b", 3), ("record", "a"), ("record", "b"), ("consolidate", "a"),
                  ("consolidate", "b"), ("flush", "a"), ("flush", "b")]),
    (["a", "a"], [("recall", "a", 3), ("recall", "a", 3), ("record", "a"), ("record", "a"), ("consolidate", "a"),
                  ("consolidate", "a"), ("flush", "a"), ("flush", "a")]),
])
def test_memory_calls_per_turn(home, names, calls):
    memory = Memory([VeskMemoryEntry("k", "likes tea", VeskMemoryKind.PREFERENCE, 0.5, 10)])
    model = Script("noted")
    with VeskAgent.with_memory_and_llm(*BASE, names, memory, model, workspace_home=home) as agent:
        assert run(agent.run("s", "hello")) == "noted"
    assert memory.calls == calls
    system = model.calls[0][1][0]["content"]
    assert system.endswith("## Memory Context\n- [preference] likes tea")  # repeats merged into one line


class ShowsMemory(VeskLlmHandler):
    """Answers with the memory context of the session's system prompt."""

    def complete(self, model, messages_json, tools_json):
        return "context: " + json.loads(messages_json)[0]["content"].partition("## Memory Context\n")[2]


@pytest.mark.parametrize("start_over", [
    pytest.param(lambda session: session.unlink(), id="session-file-removed"),
    pytest.param(lambda session: session.write_text("[]"), id="session-file-emptied"),
])
def test_built_in_memories_are_recalled_only_by_the_session_that_kept_them(home, tmp_path, start_over):
    with VeskAgent.with_llm("Agent", "", "m", 2, ShowsMemory(), workspace_home=home) as agent:
        told = ["My name is Kim.", "I like green tea.", "tell me a joke", "and another"]
        assert [run(agent.run("a", message)) for message in told] == ["context: "] * 4
        # Another session recalls nothing of them, at its first turn too.
        assert run(agent.run("b", "What is my name?")) == "context: "
        # Session a, started over under its id, recalls what it kept: four
        # turns folded into the summary, and the name.
        start_over(tmp_path / ".brellowick" / "agents" / "agent" / "sessions" / "a.json")
        summary = " ".join(f"User asked: {message} Assistant replied: context: " for message in told).strip()
        assert run(agent.run("a", "What is my name?")) == f"context: - [summary] {summary}\n- [entity] Kim"
    memory = tmp_path / ".brellowick" / "agents" / "agent" / "memory"
    assert sorted(str(path.relative_to(memory)) for path in memory.rglob("*") if path.is_file()) == [
        "sliding_window/a.jsonl", "sliding_window/b.jsonl", "structured/a.json", "summary/a.json", "summary/b.json"]


def test_custom_loop_set_replace_clear_gives_handlers_back(home):
    with VeskAgent.with_llm(*BASE, Script("from the model"), workspace_home=home) as agent:
        first, second = Loop("from loop one"), Loop('{"content": "from loop two"}')
        agent.set_agent_loop_handler(first)
        assert run(agent.run("s", "one")) == "from loop one"
        assert first.requests[0]["user_message"] == "one"
        agent.set_agent_loop_handler(second)
        assert given_back(first)
        assert run(agent.run("s", "two")) == "from loop two"
        agent.clear_agent_loop_handler()
        assert given_back(second)
        assert run(agent.run("s", "three")) == "from the model"
        agent.clear_agent_loop_handler()
        assert run(agent.run("s", "four")) == "from the model"


def test_new_answers_with_the_initialisation_error_and_ignores_loop_changes(home):
    loop = Loop("never")
    with VeskAgent.new("Plain", "p", "", 2, workspace_home=home) as agent:
        agent.set_agent_loop_handler(loop)
        assert given_back(loop)
        agent.clear_agent_loop_handler()
        agent.configure_workflow("", [])
        trace = run(agent.run_with_trace("s", "hi"))
    assert trace.output.startswith("Initialization error: ")
    assert trace.steps == []


@pytest.mark.parametrize("failing", ["model", "tool", "memory", "steps", "loop"])
def test_failing_handler_ends_the_worker(home, capfd, failing):
    boom = RuntimeError("boom \"quoted\"")
    model = Script(boom) if failing == "model" else Script(tool_reply("t", {}), "done")

    class Failing(Tools, Memory, Steps, Loop):
        def __init__(self):
            Memory.__init__(self)

        def execute(self, *args):
            raise boom

        def recall(self, *args):
            raise boom

        def on_step(self, step):
            raise boom

        def run(self, request_json):
            raise boom

    tools = Failing() if failing == "tool" else Tools()
    memory = Failing() if failing == "memory" else Memory()
    steps = Failing() if failing == "steps" else Steps()
    agent = VeskAgent.with_tools_memory_and_llm(*BASE, [VeskTool("t", "", "{}")], tools, ["m"], memory, model,
                                                workspace_home=home)
    if failing == "loop":
        agent.set_agent_loop_handler(Failing())
    assert run(agent.run_with_events("s", "hello", steps)) == vesk_py.RunTrace(DROPPED, [])
    assert run(agent.run("s", "again")) == STOPPED
    agent.set_agent_loop_handler(Loop("late"))  # returns although nobody serves it
    agent.close()
    eventually(lambda: given_back(model, tools, memory, steps), "the handlers")
    assert handles.unknown_releases == 0
    text = ""

    def failure_logged():
        nonlocal text
        text += capfd.readouterr().err
        return "Callback interface failure" in text

    eventually(failure_logged, "the callback failure on standard error")
    failure = text.index('Callback interface failure: CallbackError { reason: "boom \\"quoted\\"" }')
    # The handler's traceback came first, before the library heard of it.
    method = {"model": "complete", "tool": "execute", "memory": "recall", "steps": "on_step", "loop": "run"}[failing]
    traceback_at = text.index(f"vesk_py: exception in handler method {method}:\nTraceback (most recent call last):\n")
    assert traceback_at < failure
    printed = text[traceback_at:failure]
    assert 'test_agent.py", line ' in printed  # where the handler raised
    assert 'RuntimeError: boom "quoted"\n' in printed


def test_reports_of_handlers_failing_at_the_same_moment_stay_whole(home, capfd):
    # Two agents' models raise together, on two worker threads, 50 times:
    # each report is its line followed by its whole traceback.
    together = threading.Barrier(2)

    class Down(VeskLlmHandler):
        def complete(self, model, messages_json, tools_json):
            together.wait(30)
            raise RuntimeError("model down")

    async def both(agents):
        return await asyncio.gather(*(agent.run("s", "hi") for agent in agents))

    for pair in range(50):
        agents = [VeskAgent.with_llm(f"w{pair}-{i}", "p", "m", 2, Down(), workspace_home=home) for i in range(2)]
        assert run(both(agents)) == [DROPPED, DROPPED]
        for agent in agents:
            agent.close()
    err = capfd.readouterr().err
    report = re.compile(r"vesk_py: exception in handler method complete:\nTraceback \(most recent call last\):\n"
                        r"(  .*\n)+RuntimeError: model down\n")
    assert err.count("vesk_py:") == 100
    assert len(report.findall(err)) == 100, err


def test_runs_queued_behind_a_failing_run_lose_their_reply(home):
    entered, release = threading.Event(), threading.Event()

    class Held(VeskLlmHandler):
        def complete(self, model, messages_json, tools_json):
            entered.set()
            release.wait()
            raise RuntimeError("model failed")

    async def main(agent):
        first = asyncio.ensure_future(agent.run("s", "first"))
        await asyncio.get_running_loop().run_in_executor(None, entered.wait)
        second = asyncio.ensure_future(agent.run("s", "second"))
        await asyncio.sleep(0.05)  # let the second run be queued
        release.set()
        return await first, await second, await agent.run("s", "third")

    with VeskAgent.with_llm(*BASE, Held(), workspace_home=home) as agent:
        assert run(main(agent)) == (DROPPED, DROPPED, STOPPED)


def test_constructor_conversion_error_gives_every_handle_back_once(home):
    objects = (Tools(), Memory(), Script("x"))
    with pytest.raises(vesk_py.VeskError) as raised:
        VeskAgent.with_tools_memory_and_llm(*BASE, [], objects[0], ["ok", "bad \udcff"], objects[1], objects[2],
                                            workspace_home=home)
    assert str(raised.value) == "Failed to convert arg 'memories':\ninvalid utf-8 sequence of 1 bytes from index 4"
    assert given_back(*objects)  # at once: the constructor gave them back before returning
    assert handles.unknown_releases == 0
    with pytest.raises(vesk_py.VeskError, match="Failed to convert arg 'tools':\n"):
        VeskAgent.with_tools(*BASE, [VeskTool("\ud800", "", "{}")], objects[0], workspace_home=home)
    assert given_back(objects[0])
    for limit, error in ((2**32, ValueError), (-1, ValueError), ("4", TypeError), (4.0, TypeError)):
        with pytest.raises(error, match="^max_iterations must be "):
            VeskAgent.with_llm("a", "b", "c", limit, objects[2])
    with pytest.raises(TypeError):
        VeskAgent.with_llm("a", "b", "c", 1, object())
    with pytest.raises(TypeError, match="^expected a VeskLlmHandler, not object$"):
        VeskAgent.with_tools_and_llm(*BASE, [], objects[0], object(), workspace_home=home)
    assert given_back(*objects)  # a handler before the wrong one was not lent either


def test_run_with_events_refuses_a_missing_or_wrong_step_handler(home):
    with VeskAgent.with_llm(*BASE, Script("x"), workspace_home=home) as agent:
        for wrong, name in ((None, "NoneType"), (object(), "object")):
            with pytest.raises(TypeError, match=f"^expected a VeskStepHandler, not {name}$"):
                run(agent.run_with_events("s", "hi", wrong))


@pytest.mark.parametrize("fails", [False, True])
def test_worker_keeps_its_python_thread_state_between_calls_until_it_ends(home, fails):
    # A thread-local value lives exactly as long as the thread's Python state:
    # it is still there at the next call on the worker, and goes once the
    # worker has ended (closed, or ended by a failing handler).
    local = threading.local()
    kept, markers = [], []

    class Marker:
        pass

    class Model(VeskLlmHandler):
        def complete(self, model, messages_json, tools_json):
            kept.append(hasattr(local, "marker"))
            if not hasattr(local, "marker"):
                local.marker = Marker()
                markers.append(weakref.ref(local.marker))
            if fails and len(kept) == 2:
                raise RuntimeError("model failed")
            return "done"

    model = Model()
    with VeskAgent.with_llm(*BASE, model, workspace_home=home) as agent:
        replies = [run(agent.run("s", "hi")) for _ in range(3)]
    assert replies == (["done", DROPPED, STOPPED] if fails else ["done"] * 3)
    assert kept == ([False, True] if fails else [False, True, True])
    eventually(lambda: given_back(model), "the model handler")
    eventually(lambda: markers[0]() is None, "the worker's thread state to end")


def test_plain_threads_call_through_their_own_event_loop_beside_asyncio_sessions(home):
    class Counts(VeskLlmHandler):
        """Answers with the number of user messages in the session and the last one."""

        def complete(self, model, messages_json, tools_json):
            users = [m["content"] for m in json.loads(messages_json) if m["role"] == "User"]
            return f"{len(users)} {users[-1]}"

    sessions, turns = 20, 3
    together = threading.Barrier(sessions + 1)

    def plain_thread(i):
        together.wait()
        return [asyncio.run(agent.run(f"thread-{i}", f"t{i}-{n}")) for n in range(turns)]

    async def asyncio_sessions():
        async def session(i):
            return [await agent.run(f"task-{i}", f"a{i}-{n}") for n in range(turns)]
        return await asyncio.gather(*(session(i) for i in range(sessions)))

    with VeskAgent.with_llm(*BASE, Counts(), workspace_home=home) as agent:
        with ThreadPoolExecutor(sessions) as pool:
            pending = [pool.submit(plain_thread, i) for i in range(sessions)]
            together.wait()
            from_tasks = run(asyncio_sessions())
            from_threads = [future.result() for future in pending]
    assert from_threads == [[f"{n + 1} t{i}-{n}" for n in range(turns)] for i in range(sessions)]
    assert from_tasks == [[f"{n + 1} a{i}-{n}" for n in range(turns)] for i in range(sessions)]


def test_closed_agent_refuses_calls_and_pending_calls_keep_it_alive(home):
    agent = VeskAgent.with_llm(*BASE, Script("still here"), workspace_home=home)

    async def main():
        pending = asyncio.ensure_future(agent.run("s", "hi"))
        await asyncio.sleep(0)
        agent.close()
        return await pending

    assert run(main()) == "still here"
    with pytest.raises(ValueError):
        run(agent.run("s", "again"))
    agent.close()  # a second close does nothing


EXIT_SCRIPT = """
import asyncio, sys
import vesk_py

class Model(vesk_py.VeskLlmHandler):
    def complete(self, model, messages_json, tools_json):
        return "ok"

class Memory(vesk_py.VeskMemoryHandler):
    def record(self, *a): pass
    def recall(self, *a): return []
    def flush(self, *a): pass
    def consolidate(self, *a): pass

home = sys.argv[1]
agents = [vesk_py.VeskAgent.with_memory_and_llm("a%d" % i, "p", "m", 2, ["x", "y"], Memory(), Model(),
                                                workspace_home=home) for i in range(8)]
for agent in agents:
    assert asyncio.run(agent.run("s", "hi")) == "ok"
agents[0].close()
print("done")
"""


def test_process_exits_cleanly_while_workers_give_their_handlers_back(tmp_path):
    # At exit the workers are still releasing their agents and calling the
    # host's free functions; the interpreter must not be torn down under them.
    for attempt in range(3):
        home = tmp_path / str(attempt)
        done = subprocess.run([sys.executable, "-c", EXIT_SCRIPT, str(home)], env=dict(os.environ),
                              capture_output=True, text=True, timeout=120)
        assert (done.returncode, done.stdout) == (0, "done\n"), done.stderr
