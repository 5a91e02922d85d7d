"""The code of the user guide, README.md and the pages of docs/, as a reader
copies it.

Every fenced block of every page carries an info string that says what it
is: "python" is a whole program, run in a fresh process in an empty
directory (its relative workspace home lands there) and followed by an
"output" block holding exactly what it prints; "python fragment" is a piece
of a program, only compiled; "python cell" is a notebook's cell, compiled
with the top-level `await` a cell may hold; "json" must parse; "sh" and
"text" are not checked. A block with any other info string fails the test,
so no block goes unchecked by accident. Every relative link must find its
page and the heading it names; README.md lists every page, each page links
back to it and lists its own sections. The model handler fragment that wraps
a provider client is also run, through real agent turns and a restart,
against a provider that reuses its tool call ids and refuses what a strict
provider refuses. So are the recipes for removing session lock files,
finishing a batch after deleted runs, going on after an agent has stopped,
running again a turn that a kill cut short, working through a batch whose
agent stopped, answering a run that another process resumes, going on at
once after an interrupt, deleting runs with a cut at each step, handing
requests on to approvers in another process across kills, working through
a table of inputs that Python's `==` confuses or the library refuses, two
batches at once, a run's lock held until a resume cut short is carried out,
the lock files of deleted runs, the runner's passes and its Ctrl-C, a trio
host's re-send of a cancelled turn, a record line and a start's write cut
short by a file-size limit, a batch cut short at each of its awaits, a
runner that no one can answer, a batch that fills a small file system with
its own runs, a call that removes an entry while another thread checks
`batches`, the runner as a daemon stopped by SIGTERM, and an answer that
could not be saved. Every page names the modules its fragments use.
"""

import ast
import asyncio
import collections
import contextlib
import copy
import fcntl
import gc
import glob
import json
import os
import pathlib
import re
import reprlib
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

import pytest

import vesk_py
from conftest import answer_threads, eventually, os_threads
from interrupting_itself import interrupting_itself

ROOT = pathlib.Path(__file__).resolve().parents[2]
README = ROOT / "README.md"
PAGES = [README] + sorted((ROOT / "docs").glob("*.md"))
KINDS = {"python", "python fragment", "python cell", "output", "json", "sh", "text"}


def name(page):
    """A page's path from the top of the repository, as failures name it."""
    return page.relative_to(ROOT).as_posix()


def fenced_blocks(page):
    """(where, info string, body) of every fenced block of `page`, `where`
    being "page:line" of its first line; the fence's own indentation (a
    block inside a list item) is taken off the body."""
    blocks, lines, i = [], page.read_text(encoding="utf-8").splitlines(), 0
    while i < len(lines):
        stripped = lines[i].lstrip(" ")
        if not stripped.startswith("```"):
            i += 1
            continue
        indent, info, start = len(lines[i]) - len(stripped), stripped[3:].strip(), i + 1
        end = start
        while end < len(lines) and lines[end].strip() != "```":
            end += 1
        assert end < len(lines), f"{name(page)}:{i + 1}: the block is never closed"
        body = [line[indent:] if line[:indent].strip() == "" else line for line in lines[start:end]]
        blocks.append((f"{name(page)}:{i + 1}", info, "\n".join(body) + "\n"))
        i = end + 1
    return blocks


BLOCKS_OF = {page: fenced_blocks(page) for page in PAGES}
BLOCKS = [block for page in PAGES for block in BLOCKS_OF[page]]


def outside_blocks(page):
    """The text of `page` without its fenced blocks, each left as as many
    empty lines, so that line numbers stay."""
    text = page.read_text(encoding="utf-8")
    return re.sub(r"^ *```.*?^ *```$", lambda block: "\n" * block.group(0).count("\n"), text, flags=re.S | re.M)


def headings(page):
    """(level, anchor) of every heading of `page`, the anchor as the
    repository's web view makes it: lower case, punctuation but hyphens and
    underscores dropped, spaces to hyphens, a repeated one numbered -1, -2
    and so on."""
    seen, found = {}, []
    for hashes, title in re.findall(r"^(#+) (.*)$", outside_blocks(page), flags=re.M):
        anchor = re.sub(r"[^\w\- ]", "", title.strip().lower()).replace(" ", "-")
        found.append((len(hashes), anchor if anchor not in seen else f"{anchor}-{seen[anchor]}"))
        seen[anchor] = seen.get(anchor, 0) + 1
    return found


def anchors(page):
    return [anchor for _, anchor in headings(page)]


def links(page):
    """(line, target) of every link of `page` outside code."""
    found = []
    for number, line in enumerate(outside_blocks(page).splitlines(), 1):
        line = re.sub(r"``.*?``|`[^`]*`", "", line)
        found += [(number, target) for target in re.findall(r"\]\(([^)\s]*)\)", line)]
    return found


@pytest.fixture
def tmp_path():
    """A directory of the test's own, removed with all it holds once the test
    is done and the library's workers that it started have ended: a worker
    still making its directories (that of an object closed at once) would
    add to the directory while it is removed."""
    workers = native_workers()
    with tempfile.TemporaryDirectory(prefix="vesk-readme-") as directory:
        yield pathlib.Path(directory)
        eventually(lambda: native_workers() == workers, "the test's workers to end")


def native_workers():
    """The process's system threads but the module's answer thread, once the
    collector has freed what the test left (None where the system lists
    none)."""
    gc.collect()
    threads = os_threads()
    return None if threads is None else threads - answer_threads()


def programs():
    """(program, expected output) of every runnable block, named by where it is."""
    found = []
    for index, (where, info, body) in enumerate(BLOCKS):
        if info == "python":
            following = BLOCKS[index + 1] if index + 1 < len(BLOCKS) else (None, None, None)
            found.append(pytest.param(body, following[2] if following[1] == "output" else None, id=where))
    return found


def test_every_block_says_what_it_is():
    for page in PAGES:
        blocks = BLOCKS_OF[page]
        unknown = [(where, info) for where, info, _ in blocks if info not in KINDS]
        assert unknown == [], f"blocks of unknown kind (where, info string): {unknown}"
        for index, (where, info, _) in enumerate(blocks):
            if info == "output":
                assert index > 0 and blocks[index - 1][1] == "python", \
                    f"{where}: an output block must follow a python block"
    assert [block for block in BLOCKS if block[1] == "python"], "no programs found in the guide"


def test_every_relative_link_finds_its_page_and_heading():
    broken, count = [], 0
    for page in PAGES:
        for line, target in links(page):
            if re.match(r"[a-z]+:", target):
                continue  # a link out of the repository
            count += 1
            path, _, anchor = target.partition("#")
            linked = (page.parent / path).resolve() if path else page
            if not linked.is_file():
                broken.append(f"{name(page)}:{line}: no page {path}")
            elif anchor and (linked.suffix != ".md" or anchor not in anchors(linked)):
                broken.append(f"{name(page)}:{line}: no heading #{anchor} in {name(linked)}")
    assert count, "no links found in the guide"
    assert broken == []


def test_readme_lists_every_page_and_every_page_its_sections():
    linked = {(README.parent / target.partition("#")[0]).resolve() for _, target in links(README)}
    assert [name(page) for page in PAGES[1:] if page not in linked] == [], "pages README.md does not link"
    for page in PAGES[1:]:
        text = outside_blocks(page)
        assert re.search(r"\]\(\.\./README\.md\)", text), f"{name(page)} does not link back to README.md"
        contents = re.search(r"^## Contents\n(.*?)^## ", text, flags=re.S | re.M)
        assert contents, f"{name(page)} has no contents"
        listed = re.findall(r"\]\(#([^)]*)\)", contents.group(1))
        sections = [anchor for level, anchor in headings(page) if level == 2 and anchor != "contents"]
        assert listed == sections, f"{name(page)}: the contents do not list its sections in order"


# Modules that fragments use besides the standard library's.
OTHER_MODULES = {"anyio", "flask", "gevent", "trio", "uvloop", "vesk_py"}


def modules_used(body):
    """The modules that a fragment names, or imports itself."""
    names = set()
    for node in ast.walk(ast.parse(body)):
        if isinstance(node, ast.Name):
            names.add(node.id)
        elif isinstance(node, ast.Import):
            names |= {alias.name.partition(".")[0] for alias in node.names}
    return names & (set(sys.stdlib_module_names) | OTHER_MODULES)


def test_every_page_names_the_modules_its_fragments_use():
    for page in PAGES:
        used = set().union(*[modules_used(body) for _, info, body in BLOCKS_OF[page]
                             if info in ("python fragment", "python cell")])
        said = re.search(r"The code fragments? of this page uses? the modules ((?:`\w+`(?:, | and )?)+)",
                         " ".join(outside_blocks(page).split()))
        listed = re.findall(r"`(\w+)`", said.group(1)) if said else []
        assert listed == sorted(used), f"{name(page)}: the modules its fragments use"


def child_env(**names):
    """The environment of a child Python that loads the library this test
    loads, wherever the child runs, with `names` set."""
    env = dict(os.environ, PYTHONPATH=str(pathlib.Path(vesk_py.__file__).resolve().parents[1]), **names)
    if env.get("VESK_PY_LIB"):
        env["VESK_PY_LIB"] = os.path.abspath(env["VESK_PY_LIB"])
    return env


@pytest.mark.parametrize("program, expected", programs())
def test_program_runs_as_written(program, expected, tmp_path):
    assert expected is not None, "a runnable block must be followed by the output block it prints"
    result = subprocess.run([sys.executable, "-c", program], cwd=tmp_path, env=child_env(HOME=str(tmp_path)),
                            capture_output=True, text=True, timeout=300)
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout == expected


@pytest.mark.parametrize("where, info, body", [pytest.param(where, info, body, id=where)
                                               for where, info, body in BLOCKS
                                               if info in ("python fragment", "python cell")])
def test_fragment_compiles(where, info, body):
    compile(body, where, "exec", flags=ast.PyCF_ALLOW_TOP_LEVEL_AWAIT if info == "python cell" else 0)


@pytest.mark.parametrize("where, body", [pytest.param(where, body, id=where)
                                         for where, info, body in BLOCKS if info == "json"])
def test_json_block_parses(where, body):
    json.loads(body)


def provider_fragment():
    """The model handler of "The model handler" that wraps a provider client."""
    found = [(body, where) for where, info, body in BLOCKS
             if info == "python fragment" and "(vesk_py.VeskLlmHandler)" in body and "my_provider(" in body]
    assert len(found) == 1, "the provider fragment is not in the guide"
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
    exec(compile(*provider_fragment(), "exec"), names)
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


def located_fragment(marker):
    """(body, where) of the one "python fragment" block of the guide that
    holds `marker`."""
    found = [(body, where) for where, info, body in BLOCKS if info == "python fragment" and marker in body]
    assert len(found) == 1, f"{len(found)} fragments of the guide hold {marker!r}"
    return found[0]


def fragment(marker):
    """The one "python fragment" block of the guide that holds `marker`."""
    return located_fragment(marker)[0]


def compiled(marker):
    """The fragment that holds `marker`, compiled under the name of its place."""
    return compile(*located_fragment(marker), "exec")


def recipes(*markers, **names):
    """The names that the fragments holding `markers` define, run in that
    order over `names` and the modules they import."""
    names = {"asyncio": asyncio, "contextlib": contextlib, "copy": copy, "fcntl": fcntl, "glob": glob, "json": json,
             "os": os, "reprlib": reprlib, "shutil": shutil, "threading": threading, "time": time, "vesk_py": vesk_py,
             **names}
    for marker in markers:
        exec(compiled(marker), names)
    return names


# The fragments that run_batch uses, in an order that defines each before
# the next one's code runs.
BATCH_RECIPES = ("def run_lock(", "def hand_off(", "def answer_once(", "def carried_out(", "def finish_batch(",
                 "def delete_run(", "def delete_finished(", "def run_batch(")


class Unused(vesk_py.VeskToolHandler):
    """The tool handler of agents whose tasks call no tool."""

    def execute(self, name, arguments_json, agent_dir, workspace_dir, sessions_dir):
        raise AssertionError(f"no task calls a tool, but {name} was called")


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
# What a pass of run_batch returns once every input is recorded.
DONE = {"failed": [], "waiting": [], "refused": []}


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
    names = recipes("def run_lock(", "def hand_off(", "def carried_out(", "def finish_batch(", "def delete_run(",
                    "def delete_finished(")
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
            await names["finish_batch"](home, second, "batch", inputs, finished)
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
    exec(compile(tree, located_fragment("def session_lock(")[1], "exec"), names)
    return names["session_lock"]


def slug_of_the_pre_fork_fragment():
    """`slug` of the pre-fork server fragment."""
    tree = ast.parse(fragment("def session_lock("))
    tree.body = [node for node in tree.body if isinstance(node, ast.FunctionDef) and node.name == "slug"]
    names = {"re": re}
    exec(compile(tree, located_fragment("def session_lock(")[1], "exec"), names)
    return names["slug"]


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
    exec(compiled("class RenewedAgent"), names)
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


def noted_or_done(messages, job):
    """The reply of a model that asks once for the tool `note` with the turn's
    job, then answers "done {job}"."""
    if messages[-1]["role"] == "Tool":
        return "done " + job
    call = {"id": "call-" + job.replace(" ", "-"), "function": {"name": "note", "arguments": {"job": job}}}
    return json.dumps({"content": "", "tool_calls": [call]})


NOTE = vesk_py.VeskTool("note", "Notes a job.", json.dumps({"type": "object"}))

# A daemon that runs "job 1" and "job 2" on one session, acknowledging each
# reply by a line in a file, and that kills itself with the signal named at
# the moment named in the given job's turn. Its model answers as
# noted_or_done, its tool writes each job to a log.
KILLED_DAEMON = r"""
import asyncio, json, os, signal, sys
import vesk_py

home, tool_log, acknowledged, kill_job, moment, signal_name = sys.argv[1:]


def kill():
    os.kill(os.getpid(), getattr(signal, signal_name))
    signal.pause()  # until the signal lands (on any thread), nothing more of the turn runs


class Model(vesk_py.VeskLlmHandler):
    def complete(self, model, messages_json, tools_json):
        messages = json.loads(messages_json)
        job = [m for m in messages if m["role"] == "User"][-1]["content"]
        if job == kill_job:
            last = messages[-1]["role"]
            if (moment == "in its first model call" or moment == "after its tool calls" and last == "Tool"
                    or moment == "after an empty reply" and last == "Assistant"):
                kill()
            if moment == "after an empty reply":
                return ""
        if messages[-1]["role"] == "Tool":
            return "done " + job
        call = {"id": "call-" + job.replace(" ", "-"), "function": {"name": "note", "arguments": {"job": job}}}
        return json.dumps({"content": "", "tool_calls": [call]})


class Tools(vesk_py.VeskToolHandler):
    def execute(self, name, arguments_json, agent_dir, workspace_dir, sessions_dir):
        with open(tool_log, "a") as log:
            log.write(json.loads(arguments_json)["job"] + "\n")
        return "noted"


async def main():
    note = vesk_py.VeskTool("note", "Notes a job.", json.dumps({"type": "object"}))
    with vesk_py.VeskAgent.with_tools_and_llm("daemon", "", "my-model", 8, [note], Tools(), Model(),
                                              workspace_home=home) as agent:
        for job in ("job 1", "job 2"):
            await agent.run("jobs", job)
            if job == kill_job and moment == "after its end was saved":
                kill()
            with open(acknowledged, "a") as file:
                file.write(job + "\n")

asyncio.run(main())
"""


class Noter(vesk_py.VeskLlmHandler):
    """Answers as noted_or_done, and keeps the job of every call."""

    def __init__(self):
        self.jobs = []

    def complete(self, model, messages_json, tools_json):
        messages = json.loads(messages_json)
        self.jobs.append([m for m in messages if m["role"] == "User"][-1]["content"])
        return noted_or_done(messages, self.jobs[-1])


class NoteLog(vesk_py.VeskToolHandler):
    def __init__(self, path):
        self.path = path

    def execute(self, name, arguments_json, agent_dir, workspace_dir, sessions_dir):
        with open(self.path, "a") as log:
            log.write(json.loads(arguments_json)["job"] + "\n")
        return "noted"


def lines(path):
    return path.read_text().splitlines() if path.exists() else []


# A daemon is killed in a turn (or right after it, before it acknowledged
# the reply); the next process runs every unacknowledged job through
# retry_turn, then a new job. Whatever the moment, the session must end up
# holding each job's turn once, whole, and a turn that had ended must not
# run again; only the tools of a cut-off turn's saved steps run twice.
@pytest.mark.parametrize("kill_job, moment, signal_name, tool_runs, asked_after", [
    pytest.param("job 2", "in its first model call", "SIGKILL", ["1", "2", "3"], ["2", "3"],
                 id="nothing-saved"),
    pytest.param("job 2", "after its tool calls", "SIGKILL", ["1", "2", "2", "3"], ["2", "3"],
                 id="cut-off-after-tool-calls"),
    pytest.param("job 2", "after its tool calls", "SIGTERM", ["1", "2", "2", "3"], ["2", "3"],
                 id="cut-off-by-sigterm"),
    pytest.param("job 2", "after an empty reply", "SIGKILL", ["1", "2", "3"], ["2", "3"],
                 id="cut-off-after-a-retried-empty-reply"),
    pytest.param("job 1", "after its tool calls", "SIGKILL", ["1", "1", "2", "3"], ["1", "2", "3"],
                 id="session's-first-turn-cut-off"),
    pytest.param("job 2", "after its end was saved", "SIGKILL", ["1", "2", "3"], ["3"],
                 id="saved-but-not-acknowledged"),
])
def test_retry_turn_runs_each_unacknowledged_turn_once_after_a_kill(tmp_path, kill_job, moment, signal_name,
                                                                   tool_runs, asked_after):
    home, tool_log, acknowledged = str(tmp_path / "home"), tmp_path / "tools.log", tmp_path / "acknowledged"
    env = child_env()
    killed = subprocess.run([sys.executable, "-c", KILLED_DAEMON, home, str(tool_log), str(acknowledged), kill_job,
                             moment, signal_name], env=env, capture_output=True, text=True, timeout=120)
    assert (killed.returncode, killed.stderr) == (-getattr(signal, signal_name), "")
    unacknowledged = [job for job in ("job 1", "job 2") if job not in lines(acknowledged)]
    assert unacknowledged == ["job 1", "job 2"][int(kill_job[-1]) - 1:]

    names = recipes("def carried_out(", "def retry_turn(", slug=slug_of_the_pre_fork_fragment())
    path, model = names["session_file"](home, "daemon", "jobs"), Noter()

    async def next_process():
        with vesk_py.VeskAgent.with_tools_and_llm("daemon", "", "my-model", 8, [NOTE], NoteLog(tool_log), model,
                                                  workspace_home=home) as agent:
            replies = [await names["retry_turn"](agent, path, "jobs", job) for job in unacknowledged]
            return replies + [await agent.run("jobs", "job 3")]

    assert asyncio.run(next_process()) == ["done " + job for job in unacknowledged + ["job 3"]]
    assert [job.split()[1] for job in dict.fromkeys(model.jobs)] == asked_after
    assert [job.split()[1] for job in lines(tool_log)] == tool_runs
    with open(path, encoding="utf-8") as file:
        session = [record["payload"] for record in json.load(file)]
    assert [m["role"] for m in session] == ["system"] + ["user", "assistant", "tool", "assistant"] * 3
    assert [m["content"] for m in session if m["role"] == "user"] == ["job 1", "job 2", "job 3"]
    assert [m["content"] for m in session[4::4]] == ["done job 1", "done job 2", "done job 3"]
    assert not os.path.exists(path + ".tmp")


class StopsAtB(vesk_py.VeskLlmHandler):
    """Answers every task "done", but the task on input b: there it raises
    (once, or every time), a mistake that stops its agent, or returns
    empty replies, a failure of the task on its own. Keeps the items of the
    prompts it is given."""

    def __init__(self, at_b):
        self.at_b, self.items = at_b, []

    def complete(self, model, messages_json, tools_json):
        prompt = [m for m in json.loads(messages_json) if m["role"] == "User"][-1]["content"]
        self.items.append(prompt.split()[-1].rstrip("."))
        if self.items[-1] == "b" and self.at_b == "fails on its own":
            return ""
        if self.items[-1] == "b" and self.at_b in ("raises every time", "raises once"):
            if self.at_b == "raises once":
                self.at_b = "raised"
            raise RuntimeError("the provider client broke")
        return "done"


DROPPED, STOPPED = "Worker error: agent worker dropped reply channel", "Worker error: agent worker has stopped"


# A batch of four inputs whose model handler stops its agent at input b:
# the runs that the stopped agent failed must be deleted without a record
# and their inputs started again on new objects, or, paused, answered
# "retry" there; a run that failed on its own is left in place, unrecorded,
# and not started again. Each deletion is listed as (item, the last error of
# its node, whether its input was recorded); `left` holds the items of the
# runs run_batch returns, those it left.
@pytest.mark.parametrize("policy, at_b, deletions, items_asked, agents_made, left", [
    pytest.param("continue_best_effort", "raises once",
                 [("a", None, True), ("b", DROPPED, False), ("c", STOPPED, False), ("d", STOPPED, False),
                  ("b", None, True), ("c", None, True), ("d", None, True)],
                 ["a", "b", "b", "c", "d"], 2, [], id="agent-stopped-once"),
    pytest.param("pause_for_intervention", "raises once",
                 [("a", None, True), ("b", None, True), ("c", None, True), ("d", None, True)],
                 ["a", "b", "b", "c", "d"], 2, [], id="agent-stopped-once-runs-paused"),
    pytest.param("continue_best_effort", "raises every time",
                 [("a", None, True)] + [("b", DROPPED, False), ("c", STOPPED, False), ("d", STOPPED, False)] * 3,
                 ["a", "b", "b", "b"], 3, None, id="agent-stops-every-time"),
    pytest.param("continue_best_effort", "fails on its own",
                 [("a", None, True), ("c", None, True), ("d", None, True)],
                 ["a", "b", "b", "b", "c", "d"], 1, ["b"], id="task-failed-on-its-own"),
])
def test_run_batch_records_only_runs_that_did_their_work(tmp_path, capfd, policy, at_b, deletions, items_asked,
                                                         agents_made, left):
    home, record, model = str(tmp_path / "home"), str(tmp_path / "finished.jsonl"), StopsAtB(at_b)
    made = []

    def new_model():
        made.append(model)
        return model

    flow = dict(BATCH, failure_policy=policy)
    names = recipes(*BATCH_RECIPES, HOME=home, Model=new_model, TOOLS=[NOTE], Tools=Unused,
                    TASKS=[json.dumps(WORK)], FLOWS=[json.dumps(flow)])
    deleted, delete_run = [], names["delete_run"]

    def listed_delete_run(home, run_id):
        with open(os.path.join(home, ".brellowick", "workflows", "runs", run_id, "state.json")) as file:
            state = json.load(file)
        recorded = state["input"] in names["finished_inputs"](record)
        deleted.append((state["input"]["item"], state["node_states"]["work"]["last_error"], recorded))
        delete_run(home, run_id)

    names["delete_run"] = listed_delete_run
    inputs = [{"item": item} for item in "abcd"]
    if left is None:
        with pytest.raises(RuntimeError, match="the agents stopped each time"):
            asyncio.run(names["run_batch"](home, record, "batch", inputs))
    else:
        result = asyncio.run(names["run_batch"](home, record, "batch", inputs))
        assert (result["waiting"], result["refused"]) == ([], [])
        failed = result["failed"]
        assert [run["input"]["item"] for run in failed] == left
        assert all(run["status"] == "completed_with_failures" for run in failed)
        # Run again, the batch leaves the run that failed on its own as it is.
        again = asyncio.run(names["run_batch"](home, record, "batch", inputs))["failed"]
        assert [run["run_id"] for run in again] == [run["run_id"] for run in failed]
    assert deleted == deletions
    assert model.items == items_asked
    assert len(made) == agents_made + (left is not None)
    assert names["finished_inputs"](record) == [{"item": item} for item, _, recorded in deletions if recorded]
    assert len(os.listdir(os.path.join(home, ".brellowick", "workflows", "runs"))) == len(left or [])
    assert not os.path.exists(os.path.join(home, "approvals"))  # a stopped agent's requests are not handed off
    assert ("the provider client broke" in capfd.readouterr().err) == at_b.startswith("raises")


# One process resumes a gated run over and over, as a batch that resumes
# every paused run does; another answers the gate once. Both take the run's
# lock, so the answer is never overwritten by a resume that read the run
# before it: the first resume that begins after the answer applies it.
RESUMER = r"""
import asyncio, json, os, sys
import vesk_py

home, run_id, started, answered, recipe, tasks, flow = sys.argv[1:]
names = {}
exec(recipe, names)


class Model(vesk_py.VeskLlmHandler):
    def complete(self, model, messages_json, tools_json):
        return "done"


async def main():
    with vesk_py.VeskAgent.with_llm("worker", "", "my-model", 4, Model(), workspace_home=home) as agent, \
            vesk_py.VeskWorkflowRuntime([agent], [tasks], [flow], workspace_home=home) as runtime:
        while True:
            after_the_answer = os.path.exists(answered)
            async with names["run_lock"](home, run_id, runtime):
                run = json.loads(await runtime.resume_json(run_id))
            open(started, "w").close()
            if after_the_answer:
                print(run["status"])
                return

asyncio.run(main())
"""


def test_run_lock_keeps_an_answer_that_another_process_submits_while_runs_are_resumed(tmp_path):
    names = recipes("def run_lock(", "def carried_out(", "def answer_once(")
    home, started, answered = str(tmp_path / "home"), tmp_path / "resuming", tmp_path / "answered"
    gated = {"id": "gated", "name": "Approve, then work",
             "nodes": [{"id": "gate", "kind": "human_gate", "prompt": "Go?"},
                       {"id": "work", "kind": "task", "task_id": "work"}],
             "edges": [{"from": "gate", "to": "work",
                        "transition": {"type": "condition", "value": "gate.approved"}}]}
    recipe = "import asyncio, contextlib, fcntl, os\nimport vesk_py\n" + fragment("def run_lock(") + fragment(
        "def carried_out(")
    env = child_env()

    async def main():
        with vesk_py.VeskAgent.with_llm("worker", "", "my-model", 4, Worker(), workspace_home=home) as agent, \
                vesk_py.VeskWorkflowRuntime([agent], [json.dumps(WORK)], [json.dumps(gated)],
                                            workspace_home=home) as runtime:
            run = json.loads(await runtime.start_json(json.dumps({"workflow_id": "gated", "input": {"item": "x"}})))
            gate = run_id = run["run_id"]
            gate = json.loads(await runtime.inspect_json(run_id))["pending_interventions"][0]["id"]
            resumer = subprocess.Popen(
                [sys.executable, "-c", RESUMER, home, run_id, str(started), str(answered), recipe,
                 json.dumps(WORK), json.dumps(gated)], env=env, stdout=subprocess.PIPE, text=True)
            try:
                while not started.exists() and resumer.poll() is None:  # the resumes have begun
                    await asyncio.sleep(0.01)
                assert await names["answer_once"](home, runtime, run_id, gate, "yes")
                answered.touch()
                out, _ = await asyncio.to_thread(resumer.communicate, timeout=120)
            finally:
                if resumer.poll() is None:
                    resumer.kill()
                    resumer.wait()
            assert (resumer.returncode, out) == (0, "completed\n")
            state = json.loads(await runtime.inspect_json(run_id))
            assert state["context"]["values"]["gate"] == {"approved": True, "response": "yes"}
            assert state["node_states"]["work"]["status"] == "completed"
            assert not await names["answer_once"](home, runtime, run_id, gate, "no")  # applied: nothing to answer

    asyncio.run(main())


GATED = {"id": "gated", "name": "Approve, then work",
         "nodes": [{"id": "gate", "kind": "human_gate", "prompt": "Go?"},
                   {"id": "work", "kind": "task", "task_id": "work"}],
         "edges": [{"from": "gate", "to": "work", "transition": {"type": "condition", "value": "gate.approved"}}]}


class Interrupted:
    """Interrupts the caller, in one of the ways a program meets, from a
    handler on the worker's thread, and lets the handler go on once the
    interrupt has reached the caller:

    - "ctrl-c": Ctrl-C under asyncio.run, which cancels the main task;
    - "ctrl-c in the loop": a Ctrl-C that lands in the event loop itself (a
      second one, or one under a SIGINT handler of the program's own);
    - "cancel": a task cancelled in a loop that goes on, as a notebook
      kernel cancels the cell it interrupts.

    For "cancel", the caller sets `cancel`, a function that cancels its
    task, before the interrupt can come."""

    def __init__(self, form):
        self.form, self.reached, self.cancel = form, threading.Event(), None
        self.main = threading.main_thread().ident

    @contextlib.contextmanager
    def signals(self):
        """SIGINT as the form needs it, whatever this process inherited; an
        interrupt that escapes the block fails the test (interrupting_itself)."""
        def in_the_loop(signum, frame):
            raise KeyboardInterrupt()

        handler = {"ctrl-c": signal.default_int_handler, "ctrl-c in the loop": in_the_loop}.get(self.form)
        with interrupting_itself(handler) if handler else contextlib.nullcontext():
            yield

    def now(self):
        """Interrupts, then waits until the interrupt has reached the caller and
        the rest of the handler's work takes 0.5 s more, so that whatever the
        caller does next meets the call still in hand."""
        if self.form == "cancel":
            self.cancel()
        else:
            signal.pthread_kill(self.main, signal.SIGINT)
        assert self.reached.wait(60)  # a bound on a hang
        time.sleep(0.5)  # the rest of the task or turn


class InterruptsAtB(vesk_py.VeskLlmHandler):
    """Answers every task "done", keeping the items it is asked; the first
    time it is asked for b, the caller is interrupted as the task is in
    hand."""

    def __init__(self, interrupted):
        self.interrupted, self.items = interrupted, []

    def complete(self, model, messages_json, tools_json):
        self.items.append(json.loads(messages_json)[-1]["content"].split()[-1].rstrip("."))
        if self.items[-1] == "b" and self.items.count("b") == 1:
            self.interrupted.now()
        return "done"


def interrupted_then_again(interrupted, call):
    """Runs `call()` (a coroutine function) as a program would and interrupts
    it as `interrupted` says, then runs it again at once, in a new event loop
    after Ctrl-C, in the same loop after a cancel. Returns what the second
    call returns."""
    if interrupted.form == "cancel":
        async def notebook():
            cell = asyncio.ensure_future(call())
            interrupted.cancel = lambda: cell.get_loop().call_soon_threadsafe(cell.cancel)
            with pytest.raises(asyncio.CancelledError):
                await cell
            interrupted.reached.set()
            return await call()  # the next cell
        return asyncio.run(notebook())
    with interrupted.signals(), pytest.raises(KeyboardInterrupt):
        asyncio.run(call())
    interrupted.reached.set()
    return asyncio.run(call())


INTERRUPTS = [pytest.param(form, id=form.replace(" ", "-")) for form in ("ctrl-c", "ctrl-c in the loop", "cancel")]


def approve_every_request(names, home):
    """Answers "yes" to every request handed off, as an approver does;
    returns how many it answered."""
    async def approve():
        with vesk_py.VeskWorkflowRuntime([], [], [], workspace_home=home) as approver:
            waiting = await names["waiting_for_answers"](home, approver)
            for path, run_id, request in waiting:
                assert await names["approve"](home, approver, path, run_id, request, "yes")
            return len(waiting)

    return asyncio.run(approve())


def reached_as_run_lock_waits(names, interrupted):
    """Has the recipes in `names` tell `interrupted` that its interrupt has
    reached the caller also as run_lock, cut short, waits for the worker to
    carry out the resume in hand: the caller raises only after that."""
    carried_out = names["carried_out"]

    async def reached_then_carried_out(target, loop_handler=None):
        interrupted.reached.set()
        await carried_out(target, loop_handler)

    names["carried_out"] = reached_then_carried_out


# A batch of four inputs; run_batch is interrupted while the task of b is in
# hand, in a start or, with a gate before the task, in a resume, and is
# called again at once: each task must run once.
@pytest.mark.parametrize("in_hand", ["start", "resume"])
@pytest.mark.parametrize("form", INTERRUPTS)
def test_run_batch_called_at_once_after_an_interrupt_works_each_input_once(tmp_path, form, in_hand):
    home, record, interrupted = str(tmp_path / "home"), str(tmp_path / "finished.jsonl"), Interrupted(form)
    model, flow = InterruptsAtB(interrupted), GATED if in_hand == "resume" else BATCH
    names = recipes(*BATCH_RECIPES, HOME=home, Model=lambda: model, TOOLS=[NOTE], Tools=Unused,
                    TASKS=[json.dumps(WORK)], FLOWS=[json.dumps(flow)])
    inputs = [{"item": item} for item in "abcd"]

    def run_batch():
        return names["run_batch"](home, record, flow["id"], inputs)

    reached_as_run_lock_waits(names, interrupted)

    if in_hand == "resume":
        left = asyncio.run(run_batch())
        assert (left["failed"], len(left["waiting"]), left["refused"]) == ([], 4, [])  # every run waits at its gate

        assert approve_every_request(names, home) == 4
    assert interrupted_then_again(interrupted, run_batch) == DONE
    assert model.items == ["a", "b", "c", "d"]
    assert names["finished_inputs"](record) == inputs
    assert os.listdir(os.path.join(home, ".brellowick", "workflows", "runs")) == []
    assert names["batches"] == []
    approvals, locks = os.path.join(home, "approvals"), os.path.join(home, "run-locks")
    if in_hand == "resume":
        assert os.listdir(approvals) == []  # each file went with its answer
        assert os.listdir(locks) == []  # each lock file went with its run
    else:
        assert not os.path.exists(approvals)  # a batch without gates hands nothing off
        assert not os.path.exists(locks)  # nor locks a run


class NotingSlowly(vesk_py.VeskLlmHandler):
    """Answers as noted_or_done, keeping the job of every call; the caller is
    interrupted in the call named by `moment`: the turn's first, or the one
    after its tool call."""

    def __init__(self, interrupted, moment):
        self.interrupted, self.moment, self.jobs = interrupted, moment, []

    def complete(self, model, messages_json, tools_json):
        messages = json.loads(messages_json)
        self.jobs.append([m for m in messages if m["role"] == "User"][-1]["content"])
        if len(self.jobs) == (1 if self.moment == "in its first model call" else 2):
            self.interrupted.now()
        return noted_or_done(messages, self.jobs[-1])


# A turn sent through retry_turn is interrupted while it is in hand, and
# retry_turn is called again at once with the same message, on the same
# agent (a notebook's cell run again, or a program that goes on after
# Ctrl-C): it must give the interrupted turn's reply, the message, its
# model calls and its tool call there once.
@pytest.mark.parametrize("moment", ["in its first model call", "after its tool call"])
@pytest.mark.parametrize("form", INTERRUPTS)
def test_retry_turn_called_at_once_after_an_interrupt_sends_the_message_once(tmp_path, form, moment):
    home, tool_log, interrupted = str(tmp_path / "home"), tmp_path / "tools.log", Interrupted(form)
    names = recipes("def carried_out(", "def retry_turn(", slug=slug_of_the_pre_fork_fragment())
    path, model = names["session_file"](home, "helper", "chat-1"), NotingSlowly(interrupted, moment)
    with vesk_py.VeskAgent.with_tools_and_llm("helper", "", "my-model", 8, [NOTE], NoteLog(tool_log), model,
                                              workspace_home=home) as agent:
        reply = interrupted_then_again(interrupted, lambda: names["retry_turn"](agent, path, "chat-1", "job 1"))
    assert reply == "done job 1"
    assert model.jobs == ["job 1", "job 1"]  # the turn's two model calls, none after
    assert lines(tool_log) == ["job 1"]
    with open(path, encoding="utf-8") as file:
        session = [record["payload"] for record in json.load(file)]
    assert [m["role"] for m in session] == ["system", "user", "assistant", "tool", "assistant"]
    assert [m["content"] for m in session[1::2]] == ["job 1", "noted"]
    assert not os.path.exists(path + ".tmp")


class Loop(vesk_py.VeskAgentLoopHandler):
    """Runs whole turns: answers each message with the number of turns it has run."""

    def __init__(self):
        self.turns = 0

    def run(self, request_json):
        self.turns += 1
        return f"turn {self.turns} of the loop handler"


# retry_turn waits for an agent that has a loop handler with that handler,
# which the agent keeps: the turn it runs, and those after it, are the
# handler's.
def test_retry_turn_keeps_the_loop_handler_it_is_given(tmp_path):
    names = recipes("def carried_out(", "def retry_turn(", slug=slug_of_the_pre_fork_fragment())
    home, loop = str(tmp_path / "home"), Loop()

    async def main(agent):
        path = names["session_file"](home, "helper", "chat-1")
        return [await names["retry_turn"](agent, path, "chat-1", "hello", loop), await agent.run("chat-1", "again")]

    with vesk_py.VeskAgent.with_llm("helper", "", "my-model", 4, Worker(), workspace_home=home) as agent:
        agent.set_agent_loop_handler(loop)
        assert asyncio.run(main(agent)) == ["turn 1 of the loop handler", "turn 2 of the loop handler"]


# The file-system calls that change something, each a step at which a kill
# can cut a deletion short.
STEPS = ("fsync", "mkdir", "remove", "rename", "replace", "rmdir", "unlink")


@contextlib.contextmanager
def cut_at(step, done):
    """Raises Killed in place of the file-system step numbered `step` (from
    0), counting each in `done` as it is done."""
    real = {name: getattr(os, name) for name in STEPS}

    def cut(name):
        def call(*args, **options):
            if len(done) == step:
                raise Killed(f"at step {step}: os.{name}{args}")
            done.append(name)
            return real[name](*args, **options)
        return call

    try:
        for name in STEPS:
            setattr(os, name, cut(name))
        yield
    finally:
        for name, function in real.items():
            setattr(os, name, function)


def left_of_runs(home):
    """What is left of any run under `home`: its directory in runs/ or in
    deleted-runs/, or its sessions and memories."""
    root = os.path.join(home, ".brellowick")
    left = []
    for folder in ("workflows/runs", "workflows/deleted-runs"):
        if os.path.isdir(os.path.join(root, folder)):
            left += [os.path.join(folder, name) for name in sorted(os.listdir(os.path.join(root, folder)))]
    for folder in ("sessions", "memory/sliding_window", "memory/summary", "memory/structured"):
        left += [os.path.relpath(path, root) for path in glob.glob(os.path.join(root, "agents", "*", folder, "wf-*"))]
    return left


# Two runs have completed, and a start left a directory without a state an
# hour ago; delete_ended deletes them, and is cut short at each of its
# file-system steps in turn, as a kill would cut it. After the cut, each run
# must be listed or gone from runs/; after the next pass, the record must
# hold each input once, and nothing of the runs be left.
def test_a_deletion_cut_short_at_any_step_is_finished_by_the_next_pass(tmp_path):
    names = recipes(*BATCH_RECIPES)
    made, inputs = str(tmp_path / "made"), [{"item": "a"}, {"item": "b"}]

    def runtime(home):
        with vesk_py.VeskAgent.with_llm("worker", "", "my-model", 4, Worker(), workspace_home=home) as agent:
            return vesk_py.VeskWorkflowRuntime([agent], [json.dumps(WORK)], [json.dumps(BATCH)], workspace_home=home)

    async def start(home):
        with runtime(home) as first:
            for item in inputs:
                await first.start_json(json.dumps({"workflow_id": "batch", "input": item}))
            return [run["run_id"] for run in json.loads(await first.list_runs_json())]

    async def delete_ended(home):
        with runtime(home) as again:
            return await names["delete_ended"](home, home + ".jsonl", again, "batch")

    run_ids = asyncio.run(start(made))
    assert len(left_of_runs(made)) > len(run_ids) * 2  # each run has its sessions and memories
    unsaved = os.path.join(made, ".brellowick", "workflows", "runs", "wf-1")
    shutil.copytree(os.path.join(made, ".brellowick", "workflows", "runs", run_ids[0]), unsaved)
    os.remove(os.path.join(unsaved, "state.json"))
    an_hour_old(unsaved)  # copied with it below
    steps = []
    shutil.copytree(made, str(tmp_path / "whole"))
    with cut_at(-1, steps):  # counts the steps of a deletion that nothing cuts short
        asyncio.run(delete_ended(str(tmp_path / "whole")))
    assert {"fsync", "remove", "rename", "unlink", "rmdir"} <= set(steps), steps
    for step in range(len(steps)):
        home, done = str(tmp_path / f"cut-at-{step}"), []
        shutil.copytree(made, home)
        with cut_at(step, done), pytest.raises(Killed):
            asyncio.run(delete_ended(home))
        runs = os.path.join(home, ".brellowick", "workflows", "runs")
        for run_id in run_ids:
            assert os.path.exists(os.path.join(runs, run_id, "state.json")) or not os.path.exists(
                os.path.join(runs, run_id)), f"cut at step {step} ({steps[step]}): {run_id} half in runs/"
        assert asyncio.run(delete_ended(home)) == (False, [], [])
        assert names["finished_inputs"](home + ".jsonl") == inputs, f"cut at step {step} ({steps[step]})"
        assert left_of_runs(home) == [], f"cut at step {step} ({steps[step]})"


class RemovedOnceListed:
    """`os` as a recipe meets it when another process removes what the
    recipe has just listed in a folder (another deletion that finished, an
    approver that answered)."""

    def __getattr__(self, name):
        return getattr(os, name)

    def listdir(self, path):
        listed = os.listdir(path)
        for name in listed:
            if os.path.isdir(os.path.join(path, name)):
                shutil.rmtree(os.path.join(path, name))
            else:
                os.remove(os.path.join(path, name))
        return listed


# Deletions in two processes clear deleted-runs/ and the old directories
# that starts left without a state at once: a directory that the other
# removes once this one has listed it is passed over.
def test_sweeps_pass_over_a_directory_another_sweep_removes(tmp_path):
    workflows = tmp_path / ".brellowick" / "workflows"
    for run_id in ("wf-1", "wf-2"):
        (workflows / "deleted-runs" / run_id).mkdir(parents=True)
        (workflows / "deleted-runs" / run_id / "state.json").write_text("{}")
    (workflows / "runs" / "wf-3" / "tasks").mkdir(parents=True)
    an_hour_old(workflows / "runs" / "wf-3")
    names = recipes(*BATCH_RECIPES, os=RemovedOnceListed())
    names["remove_unsaved"](str(tmp_path))
    names["remove_deleted"](str(tmp_path))
    assert (os.listdir(workflows / "runs"), os.listdir(workflows / "deleted-runs")) == ([], [])


@contextlib.contextmanager
def runner_and_approver(home):
    """On `home`: the runtime of a runner, which runs GATED over an agent of its
    own, and the runtime of an approver, which has no agent."""
    with vesk_py.VeskAgent.with_llm("worker", "", "my-model", 4, Worker(), workspace_home=home) as agent, \
            vesk_py.VeskWorkflowRuntime([agent], [json.dumps(WORK)], [json.dumps(GATED)],
                                        workspace_home=home) as runner, \
            vesk_py.VeskWorkflowRuntime([], [], [], workspace_home=home) as approver:
        yield runner, approver


# Two approvers see one request: it is answered once, and neither fails on
# the file that the other removed, whether it was gone by the answer or
# between the listing of approvals/ and the reading of the file.
def test_two_approvers_answer_a_request_once(tmp_path):
    home = str(tmp_path)
    names = recipes(*BATCH_RECIPES)
    late = recipes(*BATCH_RECIPES, os=RemovedOnceListed())

    async def main():
        with runner_and_approver(home) as (runner, approver):
            await names["finish_batch"](home, runner, "gated", [{"item": "a"}])
            handed = os.stat(glob.glob(os.path.join(home, "approvals", "*"))[0])
            await names["finish_batch"](home, runner, "gated", [{"item": "a"}])  # the request is handed off once
            assert os.stat(glob.glob(os.path.join(home, "approvals", "*"))[0]).st_ino == handed.st_ino
            first, second = [await names["waiting_for_answers"](home, approver) for _ in range(2)]
            assert first == second and len(first) == 1
            answers = [await names["approve"](home, approver, *waiting, "yes") for waiting in (first[0], second[0])]
            await names["finish_batch"](home, runner, "gated", [{"item": "b"}])  # a goes on, b waits
            return answers, await late["waiting_for_answers"](home, approver), await runner.inspect_json(
                first[0][1])

    answers, left, run = asyncio.run(main())
    assert answers == [True, False]
    assert left == []
    assert os.listdir(os.path.join(home, "approvals")) == []
    run = json.loads(run)
    assert (run["status"], run["context"]["values"]["gate"]) == ("completed", {"approved": True, "response": "yes"})


# An approver answers a request handed off while no file may grow past the
# size of the run's state (a full disk, for a write that the answer makes
# longer): the answer is not saved, and approve raises the library's text,
# keeping the hand-off file; the request still waits, and once there is room
# the approver's next pass shows it again, and the answer then given holds.
def test_an_answer_that_was_not_saved_raises_and_keeps_its_hand_off_file(tmp_path):
    home = str(tmp_path)
    names = recipes(*BATCH_RECIPES)

    async def main():
        with runner_and_approver(home) as (runner, approver):
            await names["finish_batch"](home, runner, "gated", [{"item": "a"}])
            [(path, run_id, request)] = await names["waiting_for_answers"](home, approver)
            state = os.path.join(home, ".brellowick", "workflows", "runs", run_id, "state.json")
            failed = re.escape("Failed to write workflow state: File too large (os error 27)")
            with file_size_limit(os.path.getsize(state)), pytest.raises(OSError, match=failed):
                await names["approve"](home, approver, path, run_id, request, "yes")
            assert await names["waiting_for_answers"](home, approver) == [(path, run_id, request)]
            assert await names["approve"](home, approver, path, run_id, request, "yes")
            await names["finish_batch"](home, runner, "gated", [{"item": "a"}])
            return json.loads(await runner.inspect_json(run_id))

    run = asyncio.run(main())
    assert (run["status"], run["context"]["values"]["gate"]) == ("completed", {"approved": True, "response": "yes"})
    assert os.listdir(os.path.join(home, "approvals")) == []


# The recipes of the approvals, as a program of the runner's or an
# approver's would import them.
APPROVALS_HEADER = r"""
import asyncio, contextlib, fcntl, json, os, signal, sys
import vesk_py

home, kill_at, log = sys.argv[1:4]


def killed(moment):
    '''Kills this process (SIGKILL) if `moment` is the one named to it.'''
    if moment == kill_at:
        os.kill(os.getpid(), signal.SIGKILL)
        signal.pause()
"""

# The runner: finishes the batch over and over, as a service's runner goes
# on, until every run has completed; its model writes each prompt to `log`.
# It is killed just before or after the hand-off named (counted from 1), or
# in its write, half of the file written.
APPROVALS_RUNNER = r"""
tasks, flow, inputs = sys.argv[4:]
hand_offs, the_hand_off, the_dump = 0, hand_off, json.dump


def dump(value, file):
    if kill_at == f"in the write of hand-off {hand_offs}":
        text = json.dumps(value)
        file.write(text[:len(text) // 2])
        file.flush()
        killed(kill_at)
    the_dump(value, file)


json.dump = dump  # only hand_off writes with it


async def hand_off_that_may_be_killed(home, runtime, run_id):
    global hand_offs
    hand_offs += 1
    killed(f"before hand-off {hand_offs}")
    await the_hand_off(home, runtime, run_id)
    killed(f"after hand-off {hand_offs}")


class Model(vesk_py.VeskLlmHandler):
    def complete(self, model, messages_json, tools_json):
        with open(log, "a") as file:
            file.write(json.loads(messages_json)[-1]["content"] + "\n")
        return "done"


async def main():
    global hand_off
    hand_off, inputs_ = hand_off_that_may_be_killed, json.loads(inputs)
    with vesk_py.VeskAgent.with_llm("worker", "", "my-model", 4, Model(), workspace_home=home) as agent, \
            vesk_py.VeskWorkflowRuntime([agent], [tasks], [flow], workspace_home=home) as runtime:
        while True:
            await finish_batch(home, runtime, "gated", inputs_)
            runs = json.loads(await runtime.list_runs_json())
            if len(runs) == len(inputs_) and all(run["status"] == "completed" for run in runs):
                return
            await asyncio.sleep(0.02)

asyncio.run(main())
"""

# An approver in a process of its own, with a runtime made for reading only:
# answers "yes" to every request handed off, writing the id of each answer
# recorded to `log`, until a pass that began once the file `stop` existed
# has ended. It is killed just before or after the answer named (counted
# from 1).
APPROVALS_APPROVER = r"""
stop = sys.argv[4]
answers, the_answer_once = 0, answer_once


async def answer_that_may_be_killed(home, runtime, run_id, intervention_id, response):
    global answers
    answers += 1
    killed(f"before answer {answers}")
    recorded = await the_answer_once(home, runtime, run_id, intervention_id, response)
    if recorded:
        with open(log, "a") as file:
            file.write(intervention_id + "\n")
    killed(f"after answer {answers}")
    return recorded


async def main():
    global answer_once
    answer_once = answer_that_may_be_killed
    with vesk_py.VeskWorkflowRuntime([], [], [], workspace_home=home) as runtime:
        while True:
            stopping = os.path.exists(stop)
            for path, run_id, request in await waiting_for_answers(home, runtime):
                await approve(home, runtime, path, run_id, request, "yes")
            if stopping:
                return
            await asyncio.sleep(0.02)

asyncio.run(main())
"""


# A runner and an approver in two processes over three gated inputs; each
# is killed at the moment named, if any, and started again. Each request
# must be answered once, each task run once, every run completed, and
# nothing left of the hand-offs.
@pytest.mark.parametrize("runner_kill, approver_kill", [
    pytest.param("before hand-off 2", None, id="runner-killed-once-a-start-returned"),
    pytest.param("after hand-off 2", None, id="runner-killed-after-a-hand-off"),
    pytest.param("in the write of hand-off 2", None, id="runner-killed-in-the-write-of-a-hand-off"),
    pytest.param(None, "before answer 1", id="approver-killed-before-its-answer"),
    pytest.param(None, "after answer 1", id="approver-killed-after-its-answer"),
    pytest.param("before hand-off 1", "after answer 2", id="both-killed"),
])
def test_approvals_from_another_process_survive_a_kill_of_either_side(tmp_path, runner_kill, approver_kill):
    home, work, answers, stop = (str(tmp_path / name) for name in ("home", "work.log", "answers.log", "stop"))
    inputs = [{"item": item} for item in "abc"]
    recipe = APPROVALS_HEADER + "".join(fragment(marker) for marker in ("def run_lock(", "def carried_out(",
                                                                       "def hand_off(", "def answer_once(",
                                                                       "def finish_batch("))
    env = child_env()

    def runner(kill):
        return subprocess.Popen([sys.executable, "-c", recipe + APPROVALS_RUNNER, home, str(kill), work,
                                 json.dumps(WORK), json.dumps(GATED), json.dumps(inputs)],
                                env=env, stderr=subprocess.PIPE, text=True)

    def approver(kill):
        return subprocess.Popen([sys.executable, "-c", recipe + APPROVALS_APPROVER, home, str(kill), answers, stop],
                                env=env, stderr=subprocess.PIPE, text=True)

    processes, killed = {"runner": runner(runner_kill), "approver": approver(approver_kill)}, []
    try:
        give_up = time.monotonic() + 120  # a bound on a hang
        while processes["runner"].poll() != 0 and time.monotonic() < give_up:
            for name, process in processes.items():
                if process.poll() is not None and process.returncode != 0:
                    assert (process.returncode, process.stderr.read()) == (-signal.SIGKILL, "")
                    process.stderr.close()
                    killed.append(name)
                    processes[name] = (runner if name == "runner" else approver)(None)
            time.sleep(0.02)
        assert processes["runner"].poll() == 0, "the runner did not finish the batch in 120 s"
        pathlib.Path(stop).touch()
        outcomes = {name: (process.wait(timeout=60), process.stderr.read()) for name, process in processes.items()}
    finally:
        for process in processes.values():
            if process.poll() is None:
                process.kill()
                process.wait()
            process.stderr.close()
    assert outcomes == {"runner": (0, ""), "approver": (0, "")}
    assert sorted(killed) == sorted(name for name, kill in (("runner", runner_kill), ("approver", approver_kill))
                                    if kill)
    assert sorted(lines(pathlib.Path(work))) == [f"Work on {item['item']}." for item in inputs]

    async def runs():
        with vesk_py.VeskWorkflowRuntime([], [], [], workspace_home=home) as reader:
            return json.loads(await reader.list_runs_json())

    runs = asyncio.run(runs())
    assert sorted(run["input"]["item"] for run in runs) == ["a", "b", "c"]
    assert all(run["status"] == "completed" for run in runs)
    assert all(run["context"]["values"]["gate"] == {"approved": True, "response": "yes"} for run in runs)
    answered = lines(pathlib.Path(answers))
    assert len(answered) == len(set(answered)) == 3
    assert os.listdir(os.path.join(home, "approvals")) == []


# A task whose prompt is the run's input, appended whole as JSON.
WHOLE = {"id": "whole", "target": {"type": "agent_id", "value": "worker"}, "prompt": "Work."}
ANY = {"id": "any", "name": "One task on the whole input",
       "nodes": [{"id": "work", "kind": "task", "task_id": "whole"}], "edges": []}


def nested(levels):
    value = 1
    for _ in range(levels):
        value = [value]
    return value


@contextlib.contextmanager
def file_size_limit(size):
    """Lets no file of this process, the library's included, grow past `size`
    bytes: a write past it is cut there and fails with "File too large", as
    one fails on a full disk (Python ignores the signal the limit sends)."""
    assert signal.getsignal(signal.SIGXFSZ) == signal.SIG_IGN
    soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
    resource.setrlimit(resource.RLIMIT_FSIZE, (size, hard))
    try:
        yield
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))


def whole_input_batch(home, model):
    """The recipes of run_batch and the runner over the workflow "any", on
    `home`, whose task's prompt is "Work." and the input."""
    return recipes(*BATCH_RECIPES, "def runner(", HOME=home, Model=lambda: model, TOOLS=[NOTE], Tools=Unused,
                   TASKS=[json.dumps(WHOLE)], FLOWS=[json.dumps(ANY)])


def asked_for(item):
    """The prompt of the task of "any" on `item`."""
    return "Work.\n\nWorkflow input:\n" + json.dumps(item)


def an_hour_old(path):
    """Gives `path` the times it would have had an hour ago."""
    an_hour_ago = time.time() - 3700
    os.utime(path, (an_hour_ago, an_hour_ago))


RUN, AGAIN = "runs once", "the same input again"
OUTSIDE = re.escape("an integer outside -2**63 to 2**64-1, kept as a double")
REQUEST = re.escape("Invalid workflow request JSON: ")

# Inputs as a program has them, each with what the batch must do with it: run
# it once, take it as the input before it that has the same JSON, or refuse it
# with an error that the pattern given matches.
INPUTS = [
    ({"n": 1}, RUN), ({"n": 1.0}, RUN), ({"n": True}, RUN),
    (0, RUN), (False, RUN), (0.0, RUN), (-0.0, RUN),
    ({"b": [1, "x"], "a": None}, RUN), ({"a": None, "b": [1, "x"]}, AGAIN),
    ({2: "a", 10: "b"}, RUN), ({"10": "b", "2": "a"}, AGAIN), ({1: "a", "b": 2}, RUN),
    (("t", 1), RUN), (["t", 1], AGAIN),
    (2**64 - 1, RUN), (-2**63, RUN), (2**64 + 1, OUTSIDE), ({"n": -2**63 - 1}, OUTSIDE), ((0, 2**64), OUTSIDE),
    ("\ud800", REQUEST + r"unexpected end of hex escape at line 1 column \d+"),
    ({"name": b"caf\xe9".decode("utf-8", "surrogateescape")},
     REQUEST + r"lone leading surrogate in hex escape at line 1 column \d+"),
    (float("nan"), REQUEST + r"expected value at line 1 column \d+"),
    (nested(125), re.escape("Workflow input would nest deeper than 124 levels.")),
    (nested(200), REQUEST + r"recursion limit exceeded at line 1 column \d+"),
    (10**5000, re.escape("Exceeds the limit (4300 digits) for integer string conversion") + ".*"),
    (nested(5000), "maximum recursion depth exceeded.*"),
    ({1, 2}, "Object of type set is not JSON serializable"),
    ("Grüße 😀", RUN), ({"n": 1}, AGAIN),
]


class CancelsItsCaller(Worker):
    """Worker whose every answer takes `pause` seconds; in its first task, it
    cancels the task `caller` holds, if any. `items()` gives the last words
    of its prompts, sorted."""

    def __init__(self, pause=0):
        super().__init__()
        self.pause, self.caller = pause, None

    def complete(self, model, messages_json, tools_json):
        if self.caller is not None and not self.prompts:
            self.caller.get_loop().call_soon_threadsafe(self.caller.cancel)
        time.sleep(self.pause)
        return super().complete(model, messages_json, tools_json)

    def items(self):
        return sorted(prompt.split()[-1].rstrip(".") for prompt in self.prompts)


# run_batch over a table of inputs, whole, or cut short after its first input
# by an error, then called again in the same task and from another, or
# cancelled in its first task, then called again twice: each
# input that the library keeps as given runs once and is recorded once, inputs
# with the same JSON are one, and every other input is refused at every call
# that returns, with its reason, never started, never recorded.
@pytest.mark.parametrize("first_call", ["whole", "cut after its first input", "cancelled in its first task"])
def test_run_batch_runs_each_input_once_whatever_its_json_and_names_those_refused(tmp_path, first_call):
    home, record, model = str(tmp_path / "home"), str(tmp_path / "finished.jsonl"), CancelsItsCaller()
    names = whole_input_batch(home, model)
    inputs = [item for item, _ in INPUTS]
    key = names["input_key"]

    def run_batch():
        return names["run_batch"](home, record, "any", inputs)

    if first_call == "cut after its first input":  # an error that the program goes on after, in the same task
        hand_off = names["hand_off"]

        async def fails_after_the_first_start(home, runtime, run_id):
            names["hand_off"] = hand_off
            await hand_off(home, runtime, run_id)
            raise OSError("the disk is full")

        async def cut_then_again():
            names["hand_off"] = fails_after_the_first_start
            with pytest.raises(OSError):
                await run_batch()
            return [await run_batch(), await asyncio.ensure_future(run_batch())]  # this task, then another

        results = asyncio.run(cut_then_again())
    else:
        if first_call == "cancelled in its first task":
            async def cancelled():
                model.caller = asyncio.ensure_future(run_batch())
                with pytest.raises(asyncio.CancelledError):
                    await model.caller

            asyncio.run(cancelled())
        results = [asyncio.run(run_batch()) for _ in range(2 if first_call != "whole" else 3)]

    expected = [(item, reason) for item, reason in INPUTS if reason not in (RUN, AGAIN)]
    for result in results:
        assert (result["failed"], result["waiting"]) == ([], [])
        refused = result["refused"]
        assert [refusal["input"] for refusal in refused] == [item for item, _ in expected]  # the same objects
        for refusal, (_, reason) in zip(refused, expected):
            assert re.fullmatch(reason, refusal["error"]), refusal["error"]
    runs_once = sorted(key(item) for item, outcome in INPUTS if outcome == RUN)
    assert len(model.prompts) == len(runs_once) == len(set(model.prompts))  # each input asked once
    with open(record) as file:
        assert sorted(file.read().splitlines()) == runs_once  # each recorded once, as its key
    assert sorted(key(item) for item in names["finished_inputs"](record)) == runs_once
    assert os.listdir(os.path.join(home, ".brellowick", "workflows", "runs")) == []
    assert names["batches"] == []


# A file-size limit cuts the first line that a pass adds to the record after
# its first byte, in its middle or before its newline, for bare numbers (the
# "1" of 12 reads as the input 1) and for documents; the record already holds
# a line longer than any file the library writes, so the limit cuts that
# line only. That pass fails; the passes with room after it run each input's
# task once and record each input once, in one whole line.
@pytest.mark.parametrize("cut", ["after its first byte", "in its middle", "before its newline"])
@pytest.mark.parametrize("items", [pytest.param([12, 1, 2], id="numbers"),
                                   pytest.param(["a" * 5000, "b" * 5000], id="documents")])
def test_a_record_line_cut_short_counts_for_nothing_and_the_next_pass_mends_it(tmp_path, cut, items):
    home, record, model = str(tmp_path / "home"), str(tmp_path / "finished.jsonl"), Worker()
    names = whole_input_batch(home, model)
    key, earlier = names["input_key"], "e" * 300_000  # recorded by an earlier pass
    with open(record, "w") as file:
        file.write(key(earlier) + "\n")
    size, line = os.path.getsize(record), (key(items[0]) + "\n").encode()  # runs go in the order started
    kept = {"after its first byte": 1, "in its middle": len(line) // 2, "before its newline": len(line) - 1}[cut]
    with file_size_limit(size + kept), pytest.raises(OSError, match="File too large"):
        asyncio.run(names["run_batch"](home, record, "any", [earlier] + items))
    with open(record, "rb") as file:
        assert file.read()[size:] == line[:kept]
    for _ in range(2):
        assert asyncio.run(names["run_batch"](home, record, "any", [earlier] + items)) == DONE
    assert sorted(model.prompts) == sorted(asked_for(item) for item in items)  # each task once
    with open(record) as file:
        assert file.read().splitlines() == [key(item) for item in [earlier] + items]
    assert os.listdir(os.path.join(home, ".brellowick", "workflows", "runs")) == []


class LongReplies(Worker):
    """Worker whose reply to the task on "long" is long enough that the run's
    state then grows past a file-size limit of 256 KiB."""

    def complete(self, model, messages_json, tools_json):
        done = super().complete(model, messages_json, tools_json)
        return "r" * 140_000 if self.prompts[-1] == asked_for("long") else done


# A start under a file-size limit fails to write the run's first state (a
# long input), or its state once its node has run (a long reply); so, at the
# next pass under the limit, does that start again, or the resume of the run
# it made, its node run again. Each pass raises with the library's text,
# naming the start or the resume, starts no input after it, and refuses none.
# The passes with room go on: the input whose start made no run starts
# again, and the run that was made is resumed, its node run once more for
# each save after it that failed. A directory that a start left without a
# state stays while it is new, as one of a start in hand does, and goes
# once it is old.
@pytest.mark.parametrize("failed_write, item, failed_again, asked", [
    pytest.param("the first state", "x" * 300_000, re.escape("start of 'xxxxxxxxxxxx...xxxxxxxxxxxxx'"), 1,
                 id="the-first-state"),
    pytest.param("the state after its node", "long", r"resume of wf-\d+", 3, id="the-state-after-its-node")])
def test_a_start_that_failed_to_write_is_gone_on_with_not_refused(tmp_path, failed_write, item, failed_again,
                                                                  asked):
    home, record, model = str(tmp_path / "home"), str(tmp_path / "finished.jsonl"), LongReplies()
    names, runs = whole_input_batch(home, model), os.path.join(home, ".brellowick", "workflows", "runs")
    inputs = ["a", item, "b"]

    def unsaved():
        return [name for name in os.listdir(runs) if not os.path.exists(os.path.join(runs, name, "state.json"))]

    failed = re.escape(": Failed to write workflow state: File too large (os error 27)")
    for which in (re.escape(f"start of {reprlib.repr(item)}"), failed_again):
        with file_size_limit(256 * 1024), pytest.raises(OSError, match=f"^the {which}{failed}$"):
            asyncio.run(names["run_batch"](home, record, "any", inputs))
    assert asked_for("b") not in model.prompts
    assert len(unsaved()) == 2 * (failed_write == "the first state")
    assert asyncio.run(names["run_batch"](home, record, "any", inputs)) == DONE
    left = unsaved()
    assert len(left) == 2 * (failed_write == "the first state")
    for name in left:
        an_hour_old(os.path.join(runs, name))
    assert asyncio.run(names["run_batch"](home, record, "any", inputs)) == DONE
    assert os.listdir(runs) == []
    assert sorted(model.prompts) == sorted(asked_for(each) for each in ["a", "b"] + [item] * asked)
    assert names["finished_inputs"](record) == ["a", item, "b"]


# A batch of twelve inputs of 100 KB on a file system of 3 MiB, which its own
# runs fill, and the runner over it again and again, as a person or a service
# manager starts it, with no room made by hand. Each pass until the batch is
# done ends at the write that failed, in one line that names the start or
# resume, with nothing left unsaved but the directory of that start; its
# deletions make room all the same. Each input is recorded once; each task
# runs once, and once more after each pass that asked it and left its run
# listed with its node not ended (the save after its node failed).
DISK_BATCH = r"""
import collections, json, os, sys
sys.path.insert(0, sys.argv[1])
import test_readme

disk = sys.argv[2]
home, record, model = os.path.join(disk, "home"), os.path.join(disk, "finished.jsonl"), test_readme.Worker()
names = test_readme.whole_input_batch(home, model)
runs = os.path.join(home, ".brellowick", "workflows", "runs")
inputs = [{"n": n, "text": "x" * 100_000} for n in range(12)]
again, unsaved = collections.Counter(), 0


def asked(prompts):
    return collections.Counter(json.loads(prompt.partition("input:\n")[2])["n"] for prompt in prompts)


for _ in range(10):  # a bound on a batch that never finishes
    before = len(model.prompts)
    if names["runner"](home, record, "any", inputs, every=3600) == test_readme.DONE:
        break
    sys.stdout.flush()
    for name in os.listdir(runs):
        try:
            with open(os.path.join(runs, name, "state.json")) as file:
                state = json.load(file)
        except FileNotFoundError:
            unsaved += 1
            continue
        if state["node_states"]["work"]["status"] != "completed" and state["input"]["n"] in asked(model.prompts[before:]):
            again[state["input"]["n"]] += 1
print(json.dumps({"asked": asked(model.prompts), "again": again, "unsaved": unsaved, "left": len(os.listdir(runs)),
                  "recorded": [item["n"] for item in names["finished_inputs"](record)]}))
"""


def test_a_batch_that_fills_a_small_file_system_makes_its_room_and_finishes(tmp_path):
    disk = tmp_path / "disk"
    disk.mkdir()
    unshare = ["unshare", "--mount"] + ([] if os.geteuid() == 0 else ["--user", "--map-root-user"])
    mount = 'mount -t tmpfs -o size=3m tmpfs "$0" && exec "$@"'  # seen by this process only
    host = subprocess.run(unshare + ["sh", "-c", mount, str(disk), sys.executable, "-c", DISK_BATCH,
                                     str(pathlib.Path(__file__).parent), str(disk)],
                          env=child_env(), capture_output=True, text=True, timeout=300)
    assert (host.returncode, host.stderr) == (0, "")
    *stops, outcome = host.stdout.splitlines()
    assert 1 <= len(stops) < 10, stops  # the runs filled the disk, and a later pass finished the batch
    for line in stops:
        assert re.fullmatch(r"stopped: the (start of \{'n': \d+, 'text': 'x+\.\.\.x+'\}|resume of wf-\d+): "
                            r"Failed to [a-z ]+: No space left on device \(os error 28\)", line), line
    outcome = json.loads(outcome)
    assert sorted(outcome["recorded"]) == list(range(12))
    assert outcome["asked"] == {str(n): 1 + outcome["again"].get(str(n), 0) for n in range(12)}
    assert outcome["unsaved"] <= len(stops) * (len(stops) + 1) // 2  # at most one more at each pass that failed
    assert outcome["left"] <= len(stops)  # the runs all deleted, but a directory of a start that failed to save


# Two run_batch calls at once in one process, on one home: in one event loop
# (asyncio.gather), with the same inputs or others, with the first call
# cancelled in its first task, or with the second cancelled as it waits for
# its turn, then a third call; or in two threads, each with an event loop of
# its own. They take turns: each input's task runs once, each call that was
# not cancelled returns, and nothing is left.
@pytest.mark.parametrize("at_once", ["gather, same inputs", "gather, other inputs",
                                     "gather, the first cancelled in its first task",
                                     "gather, the second cancelled as it waits its turn", "two threads"])
def test_two_run_batch_calls_at_once_take_turns(tmp_path, at_once):
    home, record, model = str(tmp_path / "home"), str(tmp_path / "finished.jsonl"), CancelsItsCaller(0.02)
    names = recipes(*BATCH_RECIPES, HOME=home, Model=lambda: model, TOOLS=[NOTE], Tools=Unused,
                    TASKS=[json.dumps(WORK)], FLOWS=[json.dumps(BATCH)])
    batches = [[{"item": item} for item in "abcd"],
               [{"item": item} for item in ("efgh" if at_once == "gather, other inputs" else "abcd")]]

    def run_batch(inputs):
        return names["run_batch"](home, record, "batch", inputs)

    async def gather():
        calls = [asyncio.ensure_future(run_batch(batches[0]))]
        if at_once == "gather, the second cancelled as it waits its turn":  # its first await: the first's turn
            calls.append(asyncio.ensure_future(CutAt(run_batch(batches[1]), 1)))
            first, second = await asyncio.gather(*calls, return_exceptions=True)
            assert isinstance(second, asyncio.CancelledError)
            return [first, await run_batch(batches[1])]
        calls.append(asyncio.ensure_future(run_batch(batches[1])))
        if at_once == "gather, the first cancelled in its first task":
            model.caller = calls[0]
        return await asyncio.gather(*calls, return_exceptions=True)

    if at_once == "two threads":
        results = [None, None]

        def in_a_thread(index):
            results[index] = asyncio.run(run_batch(batches[index]))

        threads = [threading.Thread(target=in_a_thread, args=(index,)) for index in range(2)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    else:
        results = asyncio.run(gather())
    if at_once == "gather, the first cancelled in its first task":
        assert isinstance(results[0], asyncio.CancelledError) and results[1] == DONE
    else:
        assert results == [DONE, DONE]
    every = sorted({item["item"] for inputs in batches for item in inputs})
    assert model.items() == every  # each task once
    assert sorted(item["item"] for item in names["finished_inputs"](record)) == every
    assert os.listdir(os.path.join(home, ".brellowick", "workflows", "runs")) == []
    assert names["batches"] == []


class WatchedLock:
    """`batches_lock` that sets `waiting` when a thread has to wait for it."""

    def __init__(self, looking):
        self.lock, self.looking = threading.Lock(), looking

    def __enter__(self):
        if not self.lock.acquire(blocking=False):
            self.looking.saw("waiting")
            self.lock.acquire()

    def __exit__(self, *exception):
        self.lock.release()


class LookingAtOnce(list):
    """`batches` as the calls of two threads meet it when both look for a
    call in hand at the same moment: the first to enter itself does so only
    once the other has looked at the list too, or waits for `batches_lock`
    to look. Keeps, as each call enters itself, how many calls were in hand
    beside it."""

    def __init__(self):
        super().__init__()
        self.changed, self.seen, self.beside = threading.Condition(), set(), []

    def saw(self, what):
        with self.changed:
            self.seen.add((what, threading.get_ident()))
            self.changed.notify_all()

    def __iter__(self):
        self.saw("looked")
        return super().__iter__()

    def append(self, batch):
        me = threading.get_ident()
        if not self.beside:
            with self.changed:
                assert self.changed.wait_for(lambda: any(thread != me for _, thread in self.seen), 60)
        self.beside.append(sum(not other.ended for other in list.__iter__(self)))
        super().append(batch)


# Two run_batch calls at once in two threads that look for a call in hand at
# the same moment: one enters itself, the other waits for it under
# batches_lock, so no call is ever in hand beside another.
def test_two_threads_that_look_at_once_take_turns(tmp_path):
    home, record, model = str(tmp_path / "home"), str(tmp_path / "finished.jsonl"), CancelsItsCaller(0.02)
    names = recipes(*BATCH_RECIPES, HOME=home, Model=lambda: model, TOOLS=[NOTE], Tools=Unused,
                    TASKS=[json.dumps(WORK)], FLOWS=[json.dumps(BATCH)])
    looking = names["batches"] = LookingAtOnce()
    names["batches_lock"] = WatchedLock(looking)
    inputs, results = [{"item": item} for item in "abcd"], []
    threads = [threading.Thread(target=lambda: results.append(asyncio.run(names["run_batch"](
        home, record, "batch", inputs)))) for _ in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert looking.beside == [0, 0]
    assert results == [DONE] * 2
    assert model.items() == ["a", "b", "c", "d"]  # each task once
    assert list(looking) == []


class HeldInItsCheck(list):
    """`batches` holding `left`, the entry of a call cut short, as the calls of
    two threads meet it: the check of the thread `held` stops just past that
    entry until the call in hand has removed it, or has to wait for
    `batches_lock` to. Keeps, as each call enters itself, how many calls were
    in hand beside it."""

    def __init__(self, left):
        super().__init__([left])
        self.left, self.held, self.beside = left, None, []
        self.changed, self.seen = threading.Condition(), set()

    def saw(self, what):
        with self.changed:
            self.seen.add(what)
            self.changed.notify_all()

    def wait_for(self, *events):
        with self.changed:
            assert self.changed.wait_for(lambda: self.seen & set(events), 60)  # a bound on a hang

    def __iter__(self):
        for entry in super().__iter__():  # by index, as a list is iterated
            yield entry
            if entry is self.left and threading.get_ident() == self.held:
                self.held = None
                self.saw("held")
                self.wait_for("removed", "waiting")

    def append(self, batch):
        self.beside.append(sum(not other.ended for other in list.__iter__(self)))
        super().append(batch)
        self.saw("entered")

    def remove(self, batch):
        super().remove(batch)
        self.saw("removed")


# A call cut short left its entry in `batches` with a copy of its runtime.
# A run_batch call in one thread enters itself and removes that entry while
# a call in another thread, its check begun, has looked at that entry and
# not yet at the next, the call in hand: the removal waits for the check,
# which sees the call in hand, and the second call goes in only once the
# first has ended. (Removed at once, the entry took the call in hand's place
# under the check, which passed over it.)
def test_a_call_removes_an_entry_only_once_a_check_in_another_thread_is_done(tmp_path):
    home, record, model = str(tmp_path / "home"), str(tmp_path / "finished.jsonl"), CancelsItsCaller(0.02)
    names = recipes(*BATCH_RECIPES, HOME=home, Model=lambda: model, TOOLS=[NOTE], Tools=Unused,
                    TASKS=[json.dumps(WORK)], FLOWS=[json.dumps(BATCH)])
    left = object.__new__(names["Batch"])
    left.task, left.ended = None, True
    left.runtime = vesk_py.VeskWorkflowRuntime([], [], [], workspace_home=home)  # its copy, which the next call closes
    batches = names["batches"] = HeldInItsCheck(left)
    names["batches_lock"], carried_out = WatchedLock(batches), names["carried_out"]

    async def once_the_check_is_held(target, loop_handler=None):
        if target is left.runtime:
            await asyncio.to_thread(batches.wait_for, "held")
        await carried_out(target, loop_handler)

    names["carried_out"] = once_the_check_is_held
    inputs, results = [{"item": item} for item in "abcd"], []

    def call(held):
        if held:
            batches.held = threading.get_ident()
        results.append(asyncio.run(names["run_batch"](home, record, "batch", inputs)))

    threads = [threading.Thread(target=call, args=(held,)) for held in (False, True)]
    threads[0].start()
    batches.wait_for("entered")
    threads[1].start()
    for thread in threads:
        thread.join()
    assert batches.beside == [0, 0]
    assert results == [DONE] * 2
    assert model.items() == ["a", "b", "c", "d"]  # each task once
    assert list(batches) == []


class CutAt:
    """Awaits `coroutine`, and cancels the task that awaits this as the
    coroutine suspends for the `at`-th time (from 1), whatever it awaits then:
    Task.cancel() takes effect at that await, the future awaited cancelled
    too. `suspended` counts the suspensions; `cut_in` names the functions
    that the coroutine was awaiting in when it was cut, outermost first."""

    def __init__(self, coroutine, at):
        self.coroutine, self.at, self.suspended, self.cut_in = coroutine, at, 0, []

    def __await__(self):
        send, value = self.coroutine.send, None
        while True:
            try:
                yielded = send(value)
            except StopIteration as stop:
                return stop.value
            self.suspended += 1
            if self.suspended == self.at:
                self.cut_in = awaiting_in(self.coroutine)
                asyncio.current_task().cancel()
            try:
                send, value = self.coroutine.send, (yield yielded)
            except BaseException as error:  # a cancel, or the task being discarded
                send, value = self.coroutine.throw, error


def awaiting_in(coroutine):
    """The names of the coroutines that `coroutine` awaits in, itself first."""
    names = []
    while coroutine is not None and hasattr(coroutine, "cr_code"):
        names.append(coroutine.cr_code.co_name)
        coroutine = coroutine.cr_await
    return names


# run_batch is cut short by a cancel at each of its suspensions in turn (the
# first, the second, ... until a call ends uncut), whatever it awaits there:
# an earlier call's runtime (an earlier call was cut short at its first
# await), the answer "retry" to a stopped agent's request under the run's
# lock, a resume of an answered gate and of that request, a hand-off, a
# start, a listing. Then another call on the same running loop must return,
# each task must have run once, and nothing be left in `batches`. A library
# call that the worker answers while it is polled does not suspend, so
# which await is the n-th varies from one try to the next: the sweeps go on
# until each of those awaits has been cut at least once.
def test_run_batch_cut_short_at_each_await_holds_up_no_later_call(tmp_path):
    flow, template = dict(GATED, failure_policy="pause_for_intervention"), str(tmp_path / "template")
    inputs = [{"item": item} for item in "abc"]

    async def runs_a_answered_and_b_whose_agent_stopped(runtime):
        for item in "ab":
            run_id = json.loads(await runtime.start_json(json.dumps({"workflow_id": "gated", "input": {"item": item}})))[
                "run_id"]
            gate = json.loads(await runtime.inspect_json(run_id))["pending_interventions"][0]["id"]
            await runtime.submit_intervention_json(run_id, gate, "yes")
        await runtime.resume_json(run_id)  # b's task stops its agent
        assert json.loads(await runtime.inspect_json(run_id))["pending_interventions"][-1]["reason"] == (
            "step_failure:" + DROPPED)

    with vesk_py.VeskAgent.with_llm("worker", "", "my-model", 4, StopsAtB("raises every time"),
                                    workspace_home=template) as agent, \
            vesk_py.VeskWorkflowRuntime([agent], [json.dumps(WORK)], [json.dumps(flow)],
                                        workspace_home=template) as runtime:
        asyncio.run(runs_a_answered_and_b_whose_agent_stopped(runtime))

    def trial(at):
        home, record, model = str(tmp_path / f"cut-at-{at}"), str(tmp_path / f"cut-at-{at}.jsonl"), Worker()
        shutil.copytree(template, home)
        names = recipes(*BATCH_RECIPES, HOME=home, Model=lambda: model, TOOLS=[NOTE], Tools=Unused,
                        TASKS=[json.dumps(WORK)], FLOWS=[json.dumps(flow)])

        async def cut_then_again():
            for cut in (CutAt(names["run_batch"](home, record, "gated", inputs), 1),
                        CutAt(names["run_batch"](home, record, "gated", inputs), at)):
                try:
                    await asyncio.ensure_future(cut)
                except asyncio.CancelledError:
                    pass
            return cut.cut_in, await asyncio.wait_for(names["run_batch"](home, record, "gated", inputs), 120)

        cut_in, left = asyncio.run(cut_then_again())
        assert (left["failed"], [run["input"] for run in left["waiting"]], left["refused"]) == (
            [], [{"item": "c"}], []), f"cut at {at}"
        assert sorted(model.prompts) == ["Work on a.", "Work on b."], f"cut at {at}"
        assert names["finished_inputs"](record) == inputs[:2], f"cut at {at}"
        assert names["batches"] == [], f"cut at {at}"
        shutil.rmtree(home)
        return cut_in

    named = {"carried_out", "answer_once", "resume_json", "hand_off", "start_json", "list_runs_json"}
    met, sweeps = set(), 0
    while not named <= met:
        assert sweeps < 20, f"never cut in {named - met}"
        sweeps, at = sweeps + 1, 1
        while cut_in := trial(at):
            met.update(cut_in)
            at += 1


# A Ctrl-C that lands in the event loop stops loop.run_until_complete while
# the task of b is in hand, and the program closes that loop without
# cancelling the call's task, which then never runs again: the next call, in a
# new loop, does not wait for that task but for what it left, and each input's
# task runs once.
def test_run_batch_goes_on_after_its_loop_was_closed_with_a_call_in_hand(tmp_path):
    home, record, interrupted = str(tmp_path / "home"), str(tmp_path / "finished.jsonl"), Interrupted(
        "ctrl-c in the loop")
    model = InterruptsAtB(interrupted)
    names = recipes(*BATCH_RECIPES, HOME=home, Model=lambda: model, TOOLS=[NOTE], Tools=Unused,
                    TASKS=[json.dumps(WORK)], FLOWS=[json.dumps(BATCH)])
    inputs = [{"item": item} for item in "abcd"]
    loop = asyncio.new_event_loop()
    with interrupted.signals(), pytest.raises(KeyboardInterrupt):
        loop.run_until_complete(names["run_batch"](home, record, "batch", inputs))
    loop.close()
    interrupted.reached.set()
    assert asyncio.run(names["run_batch"](home, record, "batch", inputs)) == DONE
    assert model.items == ["a", "b", "c", "d"]
    assert names["finished_inputs"](record) == inputs
    assert names["batches"] == []


# A runner resumes gated runs over and over, each resume cut short by a cancel
# as soon as it is sent, while an approver in another task answers each gate
# once under the run's lock: the lock holds the run until each resume cut short
# is carried out, so none that read the run before the answer saves it over
# the answer, and the next resume applies it. (Let go at the cancel, the lock
# let an answer of the twenty be lost, most times.)
def test_run_lock_holds_the_run_until_a_resume_cut_short_is_carried_out(tmp_path):
    names = recipes("def run_lock(", "def carried_out(", "def answer_once(")
    home = str(tmp_path)

    async def answered_amid_resumes_cut_short(runner, approver, run_id):
        gate = json.loads(await runner.inspect_json(run_id))["pending_interventions"][0]["id"]
        sent, answered = asyncio.Event(), asyncio.Event()

        async def resume():
            async with names["run_lock"](home, run_id, runner):
                sent.set()
                await runner.resume_json(run_id)

        async def resumes_cut_short(count):
            for _ in range(count):
                cut = asyncio.ensure_future(resume())
                await sent.wait()  # the resume is in the worker's hands
                sent.clear()
                cut.cancel()  # unless the worker answered at once, as the resume was sent
                with contextlib.suppress(asyncio.CancelledError):
                    await cut

        async def answer():
            assert await names["answer_once"](home, approver, run_id, gate, "yes")
            answered.set()

        await resumes_cut_short(5)
        answering = asyncio.ensure_future(answer())
        while not answered.is_set():
            await resumes_cut_short(1)
        await answering
        await resumes_cut_short(5)
        run = json.loads(await runner.resume_json(run_id))
        return run["status"], run["context"]["values"].get("gate")

    async def main():
        with runner_and_approver(home) as (runner, approver):
            outcomes = []
            for item in range(20):
                run = json.loads(await runner.start_json(json.dumps({"workflow_id": "gated", "input": {"item": item}})))
                outcomes.append(await answered_amid_resumes_cut_short(runner, approver, run["run_id"]))
            return outcomes

    assert asyncio.run(main()) == [("completed", {"approved": True, "response": "yes"})] * 20


class HeldWaits:
    """`asyncio` as run_lock meets it, with a `sleep` (its wait for a lock
    held elsewhere) that lasts until `let_go()`; `waiting` is set while one
    lasts."""

    def __init__(self):
        self.waiting, self.go = None, None

    def __getattr__(self, name):
        return getattr(asyncio, name)

    async def sleep(self, delay):
        self.go = asyncio.get_running_loop().create_future()
        self.waiting.set()
        await self.go

    def let_go(self):
        self.waiting.clear()
        self.go.set_result(None)


# The lock file of a deleted run: the sweep passes over it while a task holds
# the lock, and removes it once none does; a task that waited on the file
# before it went takes the lock anew on the path, where there is no file, or
# a new one that a third task holds meanwhile: no two tasks are ever inside
# the lock at once. The lock file of a listed run stays.
@pytest.mark.parametrize("meanwhile", ["nothing", "a third task locks the path's new file"])
def test_lock_files_of_deleted_runs_go_and_a_waiter_locks_the_path_anew(tmp_path, meanwhile):
    home, waits = str(tmp_path), HeldWaits()
    names = recipes("def run_lock(", "def carried_out(", asyncio=waits)
    locks = os.path.join(home, "run-locks")
    os.makedirs(os.path.join(home, ".brellowick", "workflows", "runs", "wf-listed"))
    inside, order = [], []

    async def holds(who, entered, until):
        async with names["run_lock"](home, "wf-deleted", None):
            order.append((who, list(inside)))  # who entered, and who was inside then
            inside.append(who)
            entered.set()
            await until.wait()
            inside.remove(who)

    async def main():
        waits.waiting = asyncio.Event()
        async with names["run_lock"](home, "wf-listed", None):
            pass
        events = {who: (asyncio.Event(), asyncio.Event()) for who in ("first", "waiter", "third")}
        tasks = {}

        def start(who):
            tasks[who] = asyncio.ensure_future(holds(who, *events[who]))

        start("first")
        await events["first"][0].wait()
        start("waiter")
        await waits.waiting.wait()  # the waiter waits on the file
        names["remove_run_locks"](home)
        assert sorted(os.listdir(locks)) == ["wf-deleted.lock", "wf-listed.lock"]  # held: passed over
        events["first"][1].set()
        await tasks["first"]
        names["remove_run_locks"](home)  # while the waiter still waits on the file
        assert os.listdir(locks) == ["wf-listed.lock"]
        if meanwhile == "nothing":
            waits.let_go()  # the waiter finds its file gone, and locks the path's new one
        else:
            start("third")
            await events["third"][0].wait()  # it holds the path's new file
            waits.let_go()
            # The waiter finds its file gone and waits on the new one (or, wrongly, enters).
            await asyncio.wait([asyncio.ensure_future(waits.waiting.wait()), asyncio.ensure_future(
                events["waiter"][0].wait())], return_when=asyncio.FIRST_COMPLETED)
            events["third"][1].set()
            await tasks["third"]
        events["waiter"][1].set()
        if waits.waiting.is_set():
            waits.let_go()
        await tasks["waiter"]

    asyncio.run(main())
    assert order == [("first", [])] + [("third", [])] * (meanwhile != "nothing") + [("waiter", [])]
    names["remove_run_locks"](home)
    assert os.listdir(locks) == ["wf-listed.lock"]


class Suspends:
    """An await that suspends the coroutine, which nothing ever resumes."""

    def __await__(self):
        yield


# A task discarded inside run_lock's block (its coroutine closed, as the
# collector closes a task that asyncio lost) lets go of the lock at once,
# awaiting nothing.
def test_run_lock_lets_go_of_a_discarded_task_at_once(tmp_path):
    home, names = str(tmp_path), recipes("def run_lock(", "def carried_out(")
    path = os.path.join(home, "run-locks", "wf-1.lock")

    async def holds(runtime):
        async with names["run_lock"](home, "wf-1", runtime):
            await Suspends()

    with vesk_py.VeskWorkflowRuntime([], [], [], workspace_home=home) as runtime:
        task = holds(runtime)
        task.send(None)  # it holds the lock
        with open(path) as other:
            with pytest.raises(BlockingIOError):
                fcntl.flock(other, fcntl.LOCK_EX | fcntl.LOCK_NB)
            task.close()
            fcntl.flock(other, fcntl.LOCK_EX | fcntl.LOCK_NB)


# Two sweeps at once: the other one removes the lock file after this one has
# opened it, and a task then locks the path's new file; this sweep, once it
# holds the file it opened, leaves the path's new file alone.
def test_a_sweep_leaves_alone_a_lock_file_made_after_it_opened_its_own(tmp_path):
    home, held = str(tmp_path), []
    path = os.path.join(home, "run-locks", "wf-deleted.lock")
    os.makedirs(os.path.dirname(path))
    open(path, "w").close()

    class Meanwhile:
        """`fcntl` as the sweep meets it: before its first lock, the other
        sweep and the task come."""

        def __getattr__(self, name):
            return getattr(fcntl, name)

        def flock(self, file, operation):
            if not held:
                held.append(None)
                names["remove_run_locks"](home)  # the other sweep removes the file
                held[0] = open(path, "a")
                fcntl.flock(held[0], fcntl.LOCK_EX | fcntl.LOCK_NB)  # the task locks the path's new file
            fcntl.flock(file, operation)

    names = recipes("def run_lock(", "def carried_out(", fcntl=Meanwhile())
    names["remove_run_locks"](home)
    try:
        assert os.path.samestat(os.stat(path), os.fstat(held[0].fileno()))
    finally:
        held[0].close()


# The runner over a batch of gated inputs. Run by hand (no `every`), it ends
# once only runs waiting for a person are left; run again once they are
# answered, with a Ctrl-C while the task of b is in hand, it asks, goes on at
# "y" and ends with every input recorded, each task run once. As a service
# (`every`), it sleeps while runs wait and acts on the answers given
# meanwhile. At an answer other than "y" it stops, and run again it finishes
# the batch.
@pytest.mark.parametrize("how", ["by hand", "as a service", "stopped at the question"])
def test_runner_ends_once_only_people_are_waited_for_and_goes_on_after_ctrl_c(tmp_path, how):
    home, record, interrupted = str(tmp_path / "home"), str(tmp_path / "finished.jsonl"), Interrupted("ctrl-c")
    model, questions, answers = InterruptsAtB(interrupted), [], ["n" if how == "stopped at the question" else "y"]

    class Sleeps:
        """`time` as the runner meets it: the approvers answer while it sleeps, on a clock that
        its sleeps move on."""

        now = 0

        def monotonic(self):
            return self.now

        def sleep(self, seconds):
            approve_every_request(names, home)
            self.now += seconds

    names = recipes(*BATCH_RECIPES, "def runner(", HOME=home, Model=lambda: model, TOOLS=[NOTE], Tools=Unused,
                    TASKS=[json.dumps(WORK)], FLOWS=[json.dumps(GATED)], time=Sleeps(),
                    input=lambda question: questions.append(question) or answers.pop(0))
    reached_as_run_lock_waits(names, interrupted)
    inputs = [{"item": item} for item in "abcd"]
    with interrupted.signals():
        if how == "as a service":
            assert names["runner"](home, record, "gated", inputs, every=1) == DONE
        else:
            left = names["runner"](home, record, "gated", inputs)
            assert (left["failed"], len(left["waiting"]), left["refused"]) == ([], 4, [])
            approve_every_request(names, home)
            if how == "stopped at the question":
                assert names["runner"](home, record, "gated", inputs) is None
            assert names["runner"](home, record, "gated", inputs) == DONE
    assert questions == ["Interrupted. Go on? [y/N] "]
    assert sorted(model.items) == ["a", "b", "c", "d"]
    assert sorted(item["item"] for item in names["finished_inputs"](record)) == ["a", "b", "c", "d"]
    assert os.listdir(os.path.join(home, ".brellowick", "workflows", "runs")) == []
    assert (os.listdir(os.path.join(home, "approvals")), os.listdir(os.path.join(home, "run-locks"))) == ([], [])
    assert names["batches"] == []


# The runner as a daemon in a process of its own, the SIGTERM handler of
# "Stopping on SIGTERM" setting its `stop`, over three gated inputs and one
# that is refused; each pass prints "pass". Run by hand first, every run
# waits at its gate; once b is answered, the daemon's first pass runs b's
# task. The SIGTERM comes in that task, as its wait's first sleep begins
# (a wait of an hour), or as the sleep of its third wait begins: the pass in
# hand ends whole, b recorded, and the daemon returns None with no pass more
# and no traceback, having named the refused input once.
DAEMON = r"""
import asyncio, json, os, signal, sys, threading, time
sys.path.insert(0, sys.argv[1])
import test_readme
import vesk_py

home, record, moment, every = sys.argv[2:]
stop = threading.Event()
signal.signal(signal.SIGTERM, lambda signum, frame: stop.set())


class Model(test_readme.Worker):
    def complete(self, model, messages_json, tools_json):
        if moment == "in a pass":
            os.kill(os.getpid(), signal.SIGTERM)  # as a service manager stops it
        return super().complete(model, messages_json, tools_json)


class Clock:
    '''`time` as the runner meets it: the SIGTERM lands as its sleep numbered `moment` begins.'''

    monotonic, sleeps = staticmethod(time.monotonic), 0

    def sleep(self, seconds):
        self.sleeps += 1
        if moment == str(self.sleeps):
            signal.pthread_kill(threading.main_thread().ident, signal.SIGTERM)
        time.sleep(seconds)


model = Model()
names = test_readme.recipes(*test_readme.BATCH_RECIPES, "def runner(", HOME=home, Model=lambda: model,
                            TOOLS=[test_readme.NOTE], Tools=test_readme.Unused, TASKS=[json.dumps(test_readme.WORK)],
                            FLOWS=[json.dumps(test_readme.GATED)], time=Clock())
run_batch = names["run_batch"]


async def a_pass(*args):
    left = await run_batch(*args)
    print("pass", flush=True)
    return left


async def approve_b():
    with vesk_py.VeskWorkflowRuntime([], [], [], workspace_home=home) as approver:
        for path, run_id, request in await names["waiting_for_answers"](home, approver):
            if json.loads(await approver.inspect_json(run_id))["input"] == {"item": "b"}:
                assert await names["approve"](home, approver, path, run_id, request, "yes")


names["run_batch"], inputs = a_pass, [{"item": item} for item in "abc"] + [float("nan")]
print({key: len(value) for key, value in names["runner"](home, record, "gated", inputs).items()})
asyncio.run(approve_b())
print(names["runner"](home, record, "gated", inputs, every=float(every), stop=stop))
print(json.dumps([model.prompts, names["finished_inputs"](record)]))
"""


@pytest.mark.parametrize("moment, every, passes", [
    pytest.param("in a pass", 3600, 1, id="in-a-pass"), pytest.param(1, 3600, 1, id="in-its-wait"),
    pytest.param(3, 0.05, 3, id="in-its-third-wait")])
def test_the_runner_as_a_daemon_stops_on_sigterm_and_names_a_refused_input_once(tmp_path, moment, every, passes):
    home, record = str(tmp_path / "home"), str(tmp_path / "finished.jsonl")
    host = subprocess.run([sys.executable, "-c", DAEMON, str(pathlib.Path(__file__).parent), home, record,
                           str(moment), str(every)], env=child_env(), capture_output=True, text=True,
                          timeout=300)  # a bound on a daemon that does not stop
    assert (host.returncode, host.stderr) == (0, "")
    refused = "refused: nan Invalid workflow request JSON: expected value at line 1 column N"
    assert re.sub(r"column \d+", "column N", host.stdout).splitlines() == [
        "pass", refused, "{'failed': 0, 'waiting': 3, 'refused': 1}",
        "pass", refused] + ["pass"] * (passes - 1) + ["None", json.dumps([["Work on b."], [{"item": "b"}]])]


# The runner in a process of its own, its first task interrupting it as
# Ctrl-C does, its standard input at its end, closed, or a pipe that answers
# "y", or a Ctrl-C at its question; then the runner once more. It takes no
# answer as "no", without a traceback, and names each refused input in a
# short line.
RUNNER = r"""
import json, os, signal, sys
sys.path.insert(0, sys.argv[1])
import test_readme


class Model(test_readme.Worker):
    def complete(self, model, messages_json, tools_json):
        if not self.prompts:
            os.kill(os.getpid(), signal.SIGINT)
        return super().complete(model, messages_json, tools_json)


signal.signal(signal.SIGINT, signal.default_int_handler)
model = Model()
names = test_readme.whole_input_batch(sys.argv[2], model)
inputs = ["a", "b", {"name": b"caf\xe9.txt".decode("utf-8", "surrogateescape"), "text": "x" * 100_000}, 10**5000]
for _ in range(2):
    left = names["runner"](sys.argv[2], sys.argv[3], "any", inputs)
    print(None if left is None else {key: len(value) for key, value in left.items()})
print(sorted(model.prompts) == sorted(map(test_readme.asked_for, ["a", "b"])))
"""


def ctrl_c_at(question, command):
    """Runs `command`, and sends it SIGINT, as Ctrl-C does, once it has asked
    `question`, then a newline: a read of its answer that began only once the
    signal had landed returns, and the interrupt is raised as it does."""
    with subprocess.Popen(command, env=child_env(), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True) as host:
        asked = ""
        while not asked.endswith(question):
            asked += host.stdout.read(1) or pytest.fail(f"it ended without asking: {asked!r}")
        host.send_signal(signal.SIGINT)
        out, err = host.communicate("\n", timeout=300)
    return subprocess.CompletedProcess(command, host.returncode, asked + out, err)


@pytest.mark.parametrize("stdin, first", [
    pytest.param("at its end", "None", id="at-its-end"), pytest.param("closed", "None", id="closed"),
    pytest.param("a pipe that answers y", "{'failed': 0, 'waiting': 0, 'refused': 2}", id="answered-y"),
    pytest.param("Ctrl-C at the question", "None", id="ctrl-c-at-the-question")])
def test_the_runner_takes_no_answer_for_no_and_names_refused_inputs_briefly(tmp_path, stdin, first):
    home, record = str(tmp_path / "home"), str(tmp_path / "finished.jsonl")
    command = [sys.executable, "-c", RUNNER, str(pathlib.Path(__file__).parent), home, record]
    question = "Interrupted. Go on? [y/N] "
    if stdin == "closed":
        command = ["sh", "-c", 'exec "$@" <&-', "sh"] + command
    if stdin == "Ctrl-C at the question":
        host = ctrl_c_at(question, command)
    else:
        host = subprocess.run(command, env=child_env(), capture_output=True, text=True, timeout=300,
                              **({"input": "y\n"} if stdin == "a pipe that answers y" else
                                 {"stdin": subprocess.DEVNULL} if stdin == "at its end" else {}))
    assert (host.returncode, host.stderr) == (0, "")
    assert host.stdout.count(question) == (stdin != "closed")  # closed, it cannot even be asked
    lines = host.stdout.replace(question, "").splitlines()
    refusals = [line for line in lines if line.startswith("refused: ")]
    assert [line for line in lines if line not in refusals] == [
        first, "{'failed': 0, 'waiting': 0, 'refused': 2}", "True"]
    named = [re.escape("refused: {'name': 'caf\\udce9.txt', 'text': 'xxxxxxxxxxxx...xxxxxxxxxxxxx'} ") + REQUEST
             + r"lone leading surrogate in hex escape at line 1 column \d+",
             re.escape("refused: (an input holding an integer of over 4300 digits) Exceeds the limit (4300 digits)")
             + ".*"] * (1 + (first != "None"))  # at each pass that ended
    assert len(refusals) == len(named)
    for refusal, pattern in zip(refusals, named):
        assert re.fullmatch(pattern, refusal), refusal


# A second Ctrl-C in the cleanup of a task that the main one cancelled as it
# ended, with a thread of the default executor in use, makes asyncio.run
# raise RuntimeError with the KeyboardInterrupt as its context: Python's
# own, which the runner's check takes for the Ctrl-C it is. The loop's
# thread raises each Ctrl-C itself, where the test means it to land (a
# signal that a thread raises is handled as the call returns): one sent by
# another thread lands wherever the loop's thread is once it is handled,
# which depends on the machine's load.
def test_a_ctrl_c_that_asyncio_run_turns_into_a_runtime_error_is_taken_for_one():
    names = recipes("def runner(")
    release = threading.Event()

    async def child(awaiting):
        try:
            awaiting.set()
            await asyncio.to_thread(release.wait, 60)
        finally:
            signal.raise_signal(signal.SIGINT)  # the second Ctrl-C, in its cleanup

    children = []

    async def main():
        awaiting = asyncio.Event()
        children.append(asyncio.ensure_future(child(awaiting)))
        try:
            await awaiting.wait()  # the child awaits its thread
            asyncio.get_running_loop().call_soon(signal.raise_signal, signal.SIGINT)  # the first, as the loop waits
            await asyncio.Event().wait()
        finally:
            children[0].cancel()  # not awaited

    try:
        with interrupting_itself(), pytest.raises(RuntimeError,
                                                  match="Event loop stopped before Future completed.") as raised:
            asyncio.run(main())
    finally:
        release.set()
    assert isinstance(children.pop().exception(), KeyboardInterrupt)  # the second Ctrl-C ended the child
    assert names["interrupted"](raised.value) and names["interrupted"](KeyboardInterrupt())
    assert not names["interrupted"](RuntimeError("Event loop stopped before Future completed."))
    del raised
    for thread in threading.enumerate():  # the loop's shutdown of its executor, cut short, still ends
        if thread.name.endswith("(_do_shutdown)"):
            thread.join()
    gc.collect()  # that shutdown, never finished, and its closed loop are a cycle of their own


class Pausing(vesk_py.VeskLlmHandler):
    """Answers as noted_or_done and keeps the job of every call; the first
    call of each job sets that job's event in `asked`, then pauses."""

    def __init__(self, pause):
        self.pause, self.jobs, self.asked = pause, [], collections.defaultdict(threading.Event)

    def complete(self, model, messages_json, tools_json):
        messages = json.loads(messages_json)
        job = [m for m in messages if m["role"] == "User"][-1]["content"]
        self.jobs.append(job)
        if self.jobs.count(job) == 1:
            self.asked[job].set()
            time.sleep(self.pause)
        return noted_or_done(messages, job)


class LateThreads:
    """`begun_lock` for in_thread. Held back, a thread of trio's stops where
    `hold_back` says until `go` is set: as it takes the lock, as a thread
    that begins late, or as it lets go of it having begun, before it sends
    its call."""

    def __init__(self):
        self.lock, self.arrived, self.go = threading.Lock(), threading.Event(), threading.Event()
        self.go.set()
        self.where = None

    def hold_back(self, where):
        self.arrived.clear()
        self.go.clear()
        self.where = where

    def stop(self, where):
        if threading.current_thread() is not threading.main_thread() and self.where == where:
            self.where = None
            self.arrived.set()
            assert self.go.wait(60)  # a bound on a hang

    def __enter__(self):
        self.stop("as it takes the lock")
        self.lock.acquire()

    def __exit__(self, *exception):
        self.lock.release()
        self.stop("as it lets go")


TRIO_CUTS = [(cut, number) for cut in ("before its thread began", "once its thread began, before it sent",
                                        "once its turn was in hand") for number in range(3)] + [
    ("in the first milliseconds", number) for number in range(40)]


def trio_host_resends(home, tool_log):
    """A trio host with one agent: sends a turn for each of TRIO_CUTS through
    in_thread with cancellable=True, cancels it at that cut, and sends it
    again at once through resend. Returns the replies, the jobs its model was
    asked, in order, and whether in_thread left a call counted as begun."""
    import trio

    late = LateThreads()

    class Trio:
        """`trio` as the recipes meet it: a thread held back goes on as
        `settled` waits for it."""

        def __getattr__(self, name):
            return getattr(trio, name)

        async def sleep(self, seconds):
            late.go.set()
            await trio.sleep(seconds)

    names = recipes("def carried_out(", "def retry_turn(", "def in_thread(", slug=slug_of_the_pre_fork_fragment(),
                    trio=Trio())
    names["begun_lock"], carried_out = late, names["carried_out"]

    async def carried_out_then_go(target, loop_handler=None):
        await carried_out(target, loop_handler)
        late.go.set()  # a thread held back goes on as retry_turn reads the session: to send nothing, or its turn

    names["carried_out"] = carried_out_then_go
    model = Pausing(0.005)
    held = {"before its thread began": "as it takes the lock", "once its thread began, before it sent": "as it lets go"}

    async def cut_short(agent, job, cut, number):
        async with trio.open_nursery() as nursery:
            async def send():
                await names["in_thread"](lambda: agent.run(job, job), cancellable=True)

            if cut in held:
                late.hold_back(held[cut])
            model.pause = 0.3 if cut == "once its turn was in hand" else 0.005
            nursery.start_soon(send)
            if cut in held:
                await trio.to_thread.run_sync(late.arrived.wait)
            elif cut == "once its turn was in hand":
                await trio.to_thread.run_sync(model.asked[job].wait)
            else:
                await trio.sleep(number * 0.00025)
            nursery.cancel_scope.cancel()

    async def main(agent):
        replies = []
        for number, (cut, moment) in enumerate(TRIO_CUTS):
            job = f"job {number}"
            await cut_short(agent, job, cut, moment)
            replies.append(await names["resend"](agent, names["session_file"](home, "helper", job), job, job))
        return replies

    with vesk_py.VeskAgent.with_tools_and_llm("helper", "", "my-model", 8, [NOTE], NoteLog(pathlib.Path(tool_log)),
                                              model, workspace_home=home) as agent:
        replies = trio.run(main, agent)
    return replies, model.jobs, bool(names["begun"])


# The trio host in a process of its own, which trio's idle threads (kept 10 s)
# do not outlive.
TRIO_HOST = r"""
import json, sys
sys.path.insert(0, sys.argv[1])
import test_readme
print(json.dumps(test_readme.trio_host_resends(*sys.argv[2:])))
"""


# A trio host sends turns through in_thread with cancellable=True, cancels
# each (before its thread began, once it began but before it sent the turn,
# once the turn was in the model's hands, or at a moment from 0 to 10 ms
# after the send), and sends it again at once through resend: each message
# and its tool call go once, and each reply is the turn's.
def test_a_trio_host_resends_a_cancelled_turn_once(tmp_path):
    home, tool_log = str(tmp_path / "home"), tmp_path / "tools.log"
    host = subprocess.run([sys.executable, "-c", TRIO_HOST, str(pathlib.Path(__file__).parent), home, str(tool_log)],
                          env=child_env(), capture_output=True, text=True, timeout=300)
    assert (host.returncode, host.stderr) == (0, "")
    replies, asked, begun_left = json.loads(host.stdout)
    jobs = [f"job {number}" for number in range(len(TRIO_CUTS))]
    assert list(zip(TRIO_CUTS, replies)) == [(cut, "done " + job) for cut, job in zip(TRIO_CUTS, jobs)]
    assert sorted(lines(tool_log)) == sorted(jobs)  # each tool call once
    assert sorted(asked) == sorted(jobs * 2)  # each turn's two model calls, none more
    session_file = recipes("def retry_turn(", slug=slug_of_the_pre_fork_fragment())["session_file"]
    for cut, job in zip(TRIO_CUTS, jobs):
        with open(session_file(home, "helper", job), encoding="utf-8") as file:
            assert [record["payload"]["content"] for record in json.load(file)
                    if record["payload"]["role"] == "user"] == [job], cut
    assert not begun_left
