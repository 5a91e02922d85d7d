"""The README's code, as a reader copies it.

Every fenced block of README.md carries an info string that says what it is:
"python" is a whole program, run in a fresh process in an empty directory
(its relative workspace home lands there) and followed by an "output" block
holding exactly what it prints; "python fragment" is a piece of a program,
only compiled; "json" must parse; "sh" and "text" are not checked. A block
with any other info string fails the test, so no block goes unchecked by
accident. Links within the README must find their headings. The model
handler fragment that wraps a provider client is also run, through real
agent turns and a restart, against a provider that reuses its tool call ids
and refuses what a strict provider refuses. So are the recipes for removing
session lock files, finishing a batch after deleted runs and going on after
an agent has stopped.
"""

import ast
import asyncio
import contextlib
import fcntl
import glob
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import threading

import pytest

import vesk_py

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"
KINDS = {"python", "python fragment", "output", "json", "sh", "text"}


def fenced_blocks(text):
    """(first line number, info string, body) of every fenced block; the
    fence's own indentation (a block inside a list item) is taken off the
    body."""
    blocks, lines, i = [], text.splitlines(), 0
    while i < len(lines):
        stripped = lines[i].lstrip(" ")
        if not stripped.startswith("```"):
            i += 1
            continue
        indent, info, start = len(lines[i]) - len(stripped), stripped[3:].strip(), i + 1
        end = start
        while end < len(lines) and lines[end].strip() != "```":
            end += 1
        assert end < len(lines), f"README.md:{i + 1}: the block is never closed"
        body = [line[indent:] if line[:indent].strip() == "" else line for line in lines[start:end]]
        blocks.append((i + 1, info, "\n".join(body) + "\n"))
        i = end + 1
    return blocks


BLOCKS = fenced_blocks(README.read_text(encoding="utf-8"))


def programs():
    """(line, program, expected output) of every runnable block."""
    found = []
    for index, (line, info, body) in enumerate(BLOCKS):
        if info == "python":
            following = BLOCKS[index + 1] if index + 1 < len(BLOCKS) else (None, None, None)
            found.append(pytest.param(body, following[2] if following[1] == "output" else None,
                                      id=f"line-{line}"))
    return found


def test_every_block_says_what_it_is():
    assert BLOCKS, "no code blocks found in README.md"
    unknown = [(line, info) for line, info, _ in BLOCKS if info not in KINDS]
    assert unknown == [], f"blocks of unknown kind (line, info string): {unknown}"
    for index, (line, info, _) in enumerate(BLOCKS):
        if info == "output":
            assert index > 0 and BLOCKS[index - 1][1] == "python", \
                f"README.md:{line}: an output block must follow a python block"


def test_every_link_within_the_readme_finds_its_heading():
    text = README.read_text(encoding="utf-8")
    outside_blocks = re.sub(r"^ *```.*?^ *```$", "", text, flags=re.S | re.M)
    headings = {re.sub(r"[^a-z0-9 -]", "", title.strip().lower()).replace(" ", "-")
                for title in re.findall(r"^#+ (.*)$", outside_blocks, flags=re.M)}
    anchors = set(re.findall(r"\]\(#([^)]*)\)", outside_blocks))
    assert anchors, "no links within the README found"
    assert anchors - headings == set()


@pytest.mark.parametrize("program, expected", programs())
def test_program_runs_as_written(program, expected, tmp_path):
    assert expected is not None, "a runnable block must be followed by the output block it prints"
    env = dict(os.environ, HOME=str(tmp_path),
               PYTHONPATH=str(pathlib.Path(vesk_py.__file__).resolve().parents[1]))
    if env.get("VESK_PY_LIB"):
        env["VESK_PY_LIB"] = os.path.abspath(env["VESK_PY_LIB"])
    result = subprocess.run([sys.executable, "-c", program], cwd=tmp_path, env=env, capture_output=True,
                            text=True, timeout=300)
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout == expected


@pytest.mark.parametrize("line, body", [pytest.param(line, body, id=f"line-{line}")
                                        for line, info, body in BLOCKS if info == "python fragment"])
def test_fragment_compiles(line, body):
    compile(body, f"README.md:{line}", "exec")


@pytest.mark.parametrize("line, body", [pytest.param(line, body, id=f"line-{line}")
                                        for line, info, body in BLOCKS if info == "json"])
def test_json_block_parses(line, body):
    json.loads(body)


def provider_fragment():
    """The model handler of "The model handler" that wraps a provider client."""
    found = [body for _, info, body in BLOCKS
             if info == "python fragment" and "(vesk_py.VeskLlmHandler)" in body and "my_provider(" in body]
    assert len(found) == 1, "the provider fragment is not in README.md"
    return found[0]


def request_faults(request):
    """What a strict provider that insists on paired tool calls rejects in a
    request: a tool result that does not follow the assistant message (or the
    other results of its batch) whose calls hold its id, a call left without a
    result, an id given twice, an assistant message with neither content nor
    calls. Its tool echoes a word, so a result paired with another call than
    its own shows too."""
    faults, ids, open_calls = [], [], {}
    for index, message in enumerate(request):
        if message["role"] == "assistant" and not message.get("content") and not message.get("tool_calls"):
            faults.append(f"message {index}: an assistant message with neither content nor calls")
        if message["role"] == "tool":
            arguments = open_calls.pop(message["tool_call_id"], None)
            if arguments is None:
                faults.append(f"message {index}: a result of no open call {message['tool_call_id']!r}")
            elif message["content"] != "echo " + json.loads(arguments)["word"]:
                faults.append(f"message {index}: {message['content']!r} is not the result of {arguments}")
            continue
        if open_calls:
            faults.append(f"message {index}: calls {sorted(open_calls)} have no result")
        open_calls = {}
        for call in message.get("tool_calls", []):
            ids.append(call["id"])
            open_calls[call["id"]] = call["function"]["arguments"]
    if open_calls:
        faults.append(f"end: calls {sorted(open_calls)} have no result")
    faults += [f"id {i!r} given {ids.count(i)} times" for i in sorted(set(ids)) if ids.count(i) > 1]
    return faults


class IdReusingProvider:
    """A provider that names every tool call `call_0`, in every reply, as many
    do, and records what it would reject. For each user message it asks for
    the batches of echo calls of its plan, one batch a reply, then answers.
    At the first call of a turn named in `fail_once` it fails, and its client
    returns an empty reply, which the session keeps."""

    PLAN = {"first": [["a", "b"], ["c"]], "second": [["d", "e"]], "third": [["f"]]}

    def __init__(self, fail_once):
        self.faults, self.fail_once = [], set(fail_once)

    def __call__(self, request):
        self.faults += request_faults(request)
        turn = max(i for i, m in enumerate(request) if m["role"] == "user" and m["content"] in self.PLAN)
        if request[turn]["content"] in self.fail_once:
            self.fail_once.remove(request[turn]["content"])
            return {"content": ""}
        batches = self.PLAN[request[turn]["content"]]
        done = sum(1 for m in request[turn:] if m.get("tool_calls"))
        if done == len(batches):
            return {"content": "done " + request[turn]["content"]}
        calls = [{"id": "call_0", "type": "function",
                  "function": {"name": "echo", "arguments": json.dumps({"word": word})}}
                 for word in batches[done]]
        return {"content": "", "tool_calls": calls}


class Echo(vesk_py.VeskToolHandler):
    def __init__(self):
        self.words = []

    def execute(self, name, arguments_json, agent_dir, workspace_dir, sessions_dir):
        self.words.append(json.loads(arguments_json)["word"])
        return "echo " + self.words[-1]


# Each case runs two turns, restarts (a new handler and agent object on the
# same session: the calls of the earlier turns are unknown to the handler,
# and its ids must not meet theirs), then runs a third turn.
@pytest.mark.parametrize("fail_once", [
    pytest.param((), id="restart"),
    pytest.param(("second",), id="restart-after-a-failed-call"),
])
def test_provider_fragment_gives_a_strict_provider_what_it_accepts(fail_once, tmp_path):
    provider, tools = IdReusingProvider(fail_once), Echo()
    names = {"json": json, "vesk_py": vesk_py, "my_provider": provider}
    exec(compile(provider_fragment(), "README.md", "exec"), names)
    echo = vesk_py.VeskTool("echo", "Echoes a word.", json.dumps({"type": "object"}))

    def agent():
        return vesk_py.VeskAgent.with_tools_and_llm("helper", "", "my-model", 8, [echo], tools, names["Model"](),
                                                    workspace_home=str(tmp_path))

    async def turns(agent, *messages):
        with agent:
            return [await agent.run("chat", message) for message in messages]

    replies = asyncio.run(turns(agent(), "first", "second"))
    replies += asyncio.run(turns(agent(), "third"))
    assert replies == ["done first", "done second", "done third"]
    assert tools.words == ["a", "b", "c", "d", "e", "f"]
    assert provider.faults == []


def fragment(marker):
    """The one "python fragment" block of README.md that holds `marker`."""
    found = [body for _, info, body in BLOCKS if info == "python fragment" and marker in body]
    assert len(found) == 1, f"{len(found)} fragments of README.md hold {marker!r}"
    return found[0]


class Worker(vesk_py.VeskLlmHandler):
    """Answers every task, and keeps the prompts it was given."""

    def __init__(self):
        self.prompts = []

    def complete(self, model, messages_json, tools_json):
        self.prompts.append(json.loads(messages_json)[-1]["content"])
        return "done"


WORK = {"id": "work", "target": {"type": "agent_id", "value": "worker"}, "prompt": "Work on {{input.item}}."}
BATCH = {"id": "batch", "name": "One task", "nodes": [{"id": "work", "kind": "task", "task_id": "work"}],
         "edges": []}


class Killed(Exception):
    """Stands in for a kill of the process."""


def killed_after_the_first_step(record, delete_run):
    """A `delete_run` for `delete_finished` that is killed right after the
    first of its two steps, whichever comes first: a deletion made before
    the record is done and the record never written; one made after it never
    starts."""
    def delete(home, run_id):
        if not os.path.exists(record):
            delete_run(home, run_id)
        raise Killed()
    return delete


# A batch of three inputs: the runs of "a" and "b" have finished, "c" never
# started. The program deletes the run of "a" and restarts (new objects on
# the same home), then finishes the batch: "a" must not run again unless
# nothing recorded it, also when a kill cut the deletion short.
@pytest.mark.parametrize("deletion, runs_of_a_after, prompts_after", [
    pytest.param("recorded", 0, ["Work on c."], id="recorded-then-deleted"),
    pytest.param("killed", 1, ["Work on c."], id="killed-between-record-and-deletion"),
    pytest.param("not recorded", 1, ["Work on a.", "Work on c."], id="deleted-without-a-record"),
])
def test_finish_batch_starts_no_input_whose_run_was_deleted_after_its_record(tmp_path, deletion, runs_of_a_after,
                                                                                prompts_after):
    names = {"glob": glob, "json": json, "os": os, "shutil": shutil}
    for marker in ("def finish_batch(", "def delete_run(", "def delete_finished("):
        exec(compile(fragment(marker), "README.md", "exec"), names)
    home, record, model = str(tmp_path / "home"), str(tmp_path / "finished.jsonl"), Worker()
    inputs = [{"item": "a"}, {"item": "b"}, {"item": "c"}]

    def runtime():
        agent = vesk_py.VeskAgent.with_llm("worker", "", "my-model", 4, model, workspace_home=home)
        try:
            return vesk_py.VeskWorkflowRuntime([agent], [json.dumps(WORK)], [json.dumps(BATCH)], workspace_home=home)
        finally:
            agent.close()  # the runtime keeps it

    async def first_process():
        with runtime() as first:
            for item in inputs[:2]:
                await first.start_json(json.dumps({"workflow_id": "batch", "input": item}))
            runs = json.loads(await first.list_runs_json())
        done = next(run for run in runs if run["input"] == inputs[0])
        assert done["status"] == "completed"
        if deletion == "not recorded":
            names["delete_run"](home, done["run_id"])
        else:
            if deletion == "killed":
                names["delete_run"] = killed_after_the_first_step(record, names["delete_run"])
            with contextlib.suppress(Killed):
                names["delete_finished"](home, record, done)

    async def after_a_restart():
        with runtime() as second:
            finished = names["finished_inputs"](record) if deletion != "not recorded" else ()
            await names["finish_batch"](second, "batch", inputs, finished)
            return json.loads(await second.list_runs_json())

    asyncio.run(first_process())
    del model.prompts[:]
    runs = asyncio.run(after_a_restart())
    assert model.prompts == prompts_after
    assert sorted(run["input"]["item"] for run in runs) == sorted(["a"] * runs_of_a_after + ["b", "c"])
    assert {run["status"] for run in runs} == {"completed"}


def session_lock_of_the_pre_fork_fragment(home):
    """`session_lock` of the pre-fork server fragment, on `home`, without the
    server around it."""
    tree = ast.parse(fragment("def session_lock("))
    tree.body = [node for node in tree.body if isinstance(node, ast.FunctionDef)
                 and node.name in ("slug", "session_lock")]
    names = {"contextlib": contextlib, "fcntl": fcntl, "os": os, "re": re, "HOME": str(home)}
    exec(compile(tree, "README.md", "exec"), names)
    return names["session_lock"]


def test_session_locks_removed_while_no_process_runs_are_made_again_and_still_lock(tmp_path):
    session_lock = session_lock_of_the_pre_fork_fragment(tmp_path)
    lock_file = tmp_path / "session-locks" / "helper" / "chat-1.lock"
    for _ in range(2):
        with session_lock("Helper", "Chat 1"):
            with open(lock_file, "a") as another:  # as another worker's request opens it
                with pytest.raises(BlockingIOError):
                    fcntl.flock(another, fcntl.LOCK_EX | fcntl.LOCK_NB)
        shutil.rmtree(tmp_path / "session-locks")  # nothing holds or waits for a lock now


class SometimesWrong(vesk_py.VeskLlmHandler):
    """Returns a dict, a handler's mistake that stops its agent, for the
    message "wrong", once `go` is set (by then the runs meant to queue
    behind it were sent); otherwise lists the user messages of the
    session."""

    def __init__(self, go):
        self.go = go

    def complete(self, model, messages_json, tools_json):
        messages = json.loads(messages_json)
        if messages[-1]["content"] == "wrong":
            assert self.go.wait(60)  # a bound on a hang
            return {"content": "not a text"}
        return "turns seen: " + " ".join(m["content"] for m in messages if m["role"] == "User")


def test_renewed_agent_goes_on_with_a_new_agent_once_a_mistake_stopped_it(tmp_path, capfd):
    names = {}
    exec(compile(fragment("class RenewedAgent"), "README.md", "exec"), names)
    made, go = [], threading.Event()

    def make():
        made.append(vesk_py.VeskAgent.with_llm("helper", "", "my-model", 4, SometimesWrong(go),
                                               workspace_home=str(tmp_path)))
        return made[-1]

    async def main(renewed):
        first = await renewed.run("chat", "hello")
        # The wrong turn and one queued behind it on the same agent: the
        # model takes the wrong turn once both were sent (a task's first
        # step sends its request), else the wrong one could end, and renew
        # the agent, before the other had read which agent to use.
        stopped = [asyncio.ensure_future(renewed.run("chat", message)) for message in ("wrong", "queued")]
        await asyncio.sleep(0)
        go.set()
        stopped = await asyncio.gather(*stopped)
        return [first, *stopped, await renewed.run("chat", "again")]

    renewed = names["RenewedAgent"](make)
    try:
        replies = asyncio.run(main(renewed))
    finally:
        renewed.close()
    dropped = "Worker error: agent worker dropped reply channel"
    assert replies == ["turns seen: hello", dropped, dropped, "turns seen: hello again"]
    assert len(made) == 2  # renewed once for the two lost turns
    with pytest.raises(ValueError, match="the agent is closed"):
        asyncio.run(made[0].run("chat", "hello"))
    assert "a handler returned dict, expected str" in capfd.readouterr().err
