"""A forked child and the objects it inherits: their workers run only in
the parent, so the child's calls on them fail at once, its exit neither
waits for them nor gives them back, and the module's own state is whole
there. Each case runs in a process of its own, which forks."""

import subprocess
import sys

import pytest

from conftest import UNDER_THREAD_SANITIZER
from test_teardown import module_lines, outcome

INHERITED = ("the agent was made before this process was forked; "
             "it works only in the process that made it")
STARTED = "the call was started before this process was forked; only the process that started it gets its answer"

# The parent makes an agent and runs a turn, forks, and (after the child
# has ended) runs another turn on the same agent. The exit would wait 10
# minutes for handlers given back: a child whose exit waited for an
# inherited object would run into the test's bound.
FORK_SCRIPT = """
import asyncio, multiprocessing, os, sys, threading, time, weakref
import vesk_py
from vesk_py.future import running_calls

mode, home = sys.argv[1:]
vesk_py._objects._EXIT_WAIT_SECONDS = 600
working, release, returned = threading.Event(), threading.Event(), threading.Event()

class Model(vesk_py.VeskLlmHandler):
    def complete(self, model, messages_json, tools_json):
        if "hold" in messages_json:
            working.set()
            release.wait(60)
            returned.set()
        return "done"

def say(*words):
    print(*words, flush=True)

def call_inherited():
    try:
        return asyncio.run(agent.run("s", "in the child"))
    except RuntimeError as error:
        return str(error)

def child_exits():
    # A normal exit: the exit hooks run.
    sys.stdout.flush()
    sys.exit(0)

def wait_for(pid):
    _, status = os.waitpid(pid, 0)
    say("child exit", os.waitstatus_to_exitcode(status))

agent = vesk_py.VeskAgent.with_llm("a", "p", "m", 2, Model(), workspace_home=home)
say(asyncio.run(agent.run("s", "before")))
sys.stdout.flush()

if mode == "multiprocessing":
    context = multiprocessing.get_context("fork")
    results = context.SimpleQueue()
    child = context.Process(target=lambda: results.put(call_inherited()))
    child.start()
    say("child:", results.get())
    child.join(60)
    say("child exit", child.exitcode)
elif mode in ("exit", "call_then_exit"):
    pid = os.fork()
    if pid == 0:
        if mode == "call_then_exit":
            say("child:", call_inherited())
            try:
                agent.configure_workflow("a", [])
            except RuntimeError as error:
                say("child:", error)
        child_exits()
    wait_for(pid)
elif mode == "new_agent_while_a_turn_works":
    # The parent's worker is inside the model handler when the child is
    # forked: the child makes an agent of its own, and it works.
    running = threading.Thread(target=lambda: asyncio.run(agent.run("s", "hold")))
    running.start()
    working.wait(60)
    pid = os.fork()
    if pid == 0:
        say("child: counted", len(running_calls))
        model = Model()
        model_ref = weakref.ref(model)
        with vesk_py.VeskAgent.with_llm("c", "p", "m", 2, model, workspace_home=home + "/child") as own:
            say("child:", asyncio.run(own.run("s", "hi")))
        del model
        give_up = time.monotonic() + 30
        while model_ref() is not None and time.monotonic() < give_up:
            time.sleep(0.005)
        say("child:", "given back" if model_ref() is None else "still held")
        child_exits()
    wait_for(pid)
    release.set()
    running.join()
elif mode == "inside_a_loop_with_an_answer_queued":
    async def main():
        task = asyncio.ensure_future(agent.run("s", "hold"))
        await asyncio.sleep(0)  # the request goes out
        working.wait(60)
        release.set()
        returned.wait(60)
        time.sleep(0.2)  # the loop does not run: the answer waits in it
        sys.stdout.flush()
        pid = os.fork()
        if pid == 0:
            say("child: counted", len(running_calls))
            try:
                await task
            except RuntimeError as error:
                say("child:", error)
            say("child: counted", len(running_calls))
            child_exits()
        wait_for(pid)
        say(await task)
    asyncio.run(main())
say(asyncio.run(agent.run("s", "after")))
agent.close()
"""

FORKS = {
    "multiprocessing": ["child: " + INHERITED, "child exit 0"],
    "exit": ["child exit 0"],
    "call_then_exit": ["child: " + INHERITED, "child: " + INHERITED, "child exit 0"],
    "new_agent_while_a_turn_works": ["child: counted 0", "child: done", "child: given back", "child exit 0"],
    "inside_a_loop_with_an_answer_queued": ["child: counted 0", "child: " + STARTED, "child: counted 0",
                                            "child exit 0", "done"],
}


@pytest.fixture(scope="module")
def forks(tmp_path_factory):
    modes = [mode for mode in FORKS if not (UNDER_THREAD_SANITIZER and mode in STARTS_THREADS)]
    processes = {mode: subprocess.Popen([sys.executable, "-c", FORK_SCRIPT, mode, str(tmp_path_factory.mktemp(mode))],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                 for mode in modes}
    return {mode: outcome(process) for mode, process in processes.items()}


# ThreadSanitizer ends a child forked from a process with threads as soon as
# the child starts one.
STARTS_THREADS = {"new_agent_while_a_turn_works"}
SKIPPED = pytest.mark.skipif(UNDER_THREAD_SANITIZER, reason="the child starts a worker thread")


@pytest.mark.parametrize("mode", [pytest.param(mode, marks=SKIPPED) if mode in STARTS_THREADS else mode
                                  for mode in FORKS])
def test_a_forked_child_leaves_what_it_inherited_alone(forks, mode):
    status, out, err = forks[mode]
    assert out.splitlines() == ["done"] + FORKS[mode] + ["done"], err
    assert status == 0, err
    assert module_lines(err) == [], err
    assert "Traceback" not in err and "Exception ignored" not in err, err
