"""A forked child and the objects it inherits: their workers run only in
the parent, so the child's calls on them fail at once, its exit neither
waits for them nor gives them back, and the module's own state is whole
there. Each case runs in a process of its own, which forks."""

import os
import subprocess
import sys

import pytest

from conftest import UNDER_THREAD_SANITIZER
from test_teardown import module_lines, outcome
from vesk_py import future

INHERITED = ("the {} was made before this process was forked; it works only in the process that made it: "
             "make it in the process that uses it, after the fork (in a pre-fork server or a process pool, "
             "in each worker)")
STARTED = "the call was started before this process was forked; only the process that started it gets its answer"

# The parent makes an agent and runs a turn, forks, and (after the child
# has ended) runs another turn on the same agent; in the "exit" modes a
# workflow runtime made before the fork is inherited too. The exit would wait 10
# minutes for handlers given back: a child whose exit waited for an
# inherited object would run into the test's bound.
FORK_SCRIPT = """
import asyncio, multiprocessing, os, select, sys, threading, time, weakref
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
    runtime = vesk_py.VeskWorkflowRuntime([agent], [], [], workspace_home=home)
    pid = os.fork()
    if pid == 0:
        if mode == "call_then_exit":
            say("child:", call_inherited())
            try:
                agent.configure_workflow("a", [])
            except RuntimeError as error:
                say("child:", error)
            try:
                say("child:", asyncio.run(runtime.list_workflows_json()))
            except RuntimeError as error:
                say("child:", error)
        child_exits()
    wait_for(pid)
    runtime.close()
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
        # The loop does not run: the answer waits in the call's pipe.
        call, = running_calls
        assert select.select([call.ends[0]], [], [], 60)[0], "no answer within a minute"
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
elif mode in ("inside_a_running_loop", "a_new_call_inside_an_inherited_loop"):
    # The child is forked while the parent's task waits for the pipe, and
    # fails at once, long before the answer: the parent's model is released
    # only once the child has ended (or been killed, as a child whose task
    # still waits after 10 seconds is). The parent's loop, which shares the
    # pipe and the watch with the child's, goes on awaiting its own. A new
    # call that the child makes on the inherited loop says the loop is the
    # parent's.
    async def main():
        task = asyncio.ensure_future(agent.run("s", "hold"))
        await asyncio.sleep(0)  # the request goes out
        working.wait(60)
        await asyncio.sleep(0.05)  # the task waits for the pipe
        sys.stdout.flush()
        pid = os.fork()
        if pid == 0:
            if mode == "inside_a_running_loop":
                try:
                    say("child:", await task)  # a hang here: the parent kills the child
                except RuntimeError as error:
                    say("child:", error)
            else:
                with vesk_py.VeskAgent.with_llm("c", "p", "m", 2, Model(), workspace_home=home + "/child") as own:
                    try:
                        say("child:", await own.run("s", "hi"))
                    except RuntimeError as error:
                        say("child:", error)
            child_exits()
        give_up = time.monotonic() + 10
        while not (ended := os.waitpid(pid, os.WNOHANG))[0]:
            if time.monotonic() > give_up:
                os.kill(pid, 9)
                say("child killed")
                break
            await asyncio.sleep(0.005)
        else:
            say("child exit", os.waitstatus_to_exitcode(ended[1]))
        release.set()
        say(await task)
    asyncio.run(main())
say(asyncio.run(agent.run("s", "after")))
agent.close()
"""

FORKS = {
    "multiprocessing": ["child: " + INHERITED.format("agent"), "child exit 0"],
    "exit": ["child exit 0"],
    "call_then_exit": ["child: " + INHERITED.format("agent"), "child: " + INHERITED.format("agent"),
                       "child: " + INHERITED.format("workflow runtime"), "child exit 0"],
    "new_agent_while_a_turn_works": ["child: counted 0", "child: done", "child: given back", "child exit 0"],
    "inside_a_loop_with_an_answer_queued": ["child: counted 0", "child: " + STARTED, "child: counted 0",
                                            "child exit 0", "done"],
    "inside_a_running_loop": ["child: " + STARTED, "child exit 0", "done"],
    "a_new_call_inside_an_inherited_loop": ["child: " + future.INHERITED_LOOP.format(call="agent.run(...)"),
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
STARTS_THREADS = {"new_agent_while_a_turn_works", "a_new_call_inside_an_inherited_loop"}
SKIPPED = pytest.mark.skipif(UNDER_THREAD_SANITIZER, reason="the child starts a worker thread")


@pytest.mark.parametrize("mode", [pytest.param(mode, marks=SKIPPED) if mode in STARTS_THREADS else mode
                                  for mode in FORKS])
def test_a_forked_child_leaves_what_it_inherited_alone(forks, mode):
    status, out, err = forks[mode]
    assert out.splitlines() == ["done"] + FORKS[mode] + ["done"], err
    assert status == 0, err
    assert module_lines(err) == [], err
    assert "Traceback" not in err and "Exception ignored" not in err, err


# A multiprocessing child started by fork or forkserver ends with os._exit
# once its target returns, which runs no exit hook of the interpreter: the
# module's exit runs as one of the child's own finalisers instead. The
# child gives a 1-second turn up (its task cancelled) and returns: with the
# usual wait the worker saves the turn before the child ends; with a wait
# shorter than the turn the child says it goes on without the answer. The parent's own
# exit has nothing to wait for.
MULTIPROCESSING_SCRIPT = """
import asyncio, multiprocessing, os, sys, threading, time
if os.environ["IMPORTED_BY"] == "parent":
    import vesk_py


def give_a_turn_up(home, wait_seconds):
    import vesk_py  # a child whose parent never imported the module imports it here

    working = threading.Event()

    class Slow(vesk_py.VeskLlmHandler):
        def complete(self, model, messages_json, tools_json):
            working.set()
            time.sleep(1)
            return "done"

    vesk_py._objects._EXIT_WAIT_SECONDS = wait_seconds
    agent = vesk_py.VeskAgent.with_llm("a", "p", "m", 2, Slow(), workspace_home=home)

    async def main():
        task = asyncio.ensure_future(agent.run("s", "hi"))
        await asyncio.sleep(0)  # the task's first step sends the request
        assert working.wait(60), "the model never got the request"  # now the model works
        task.cancel()

    asyncio.run(main())


if __name__ == "__main__":
    method, home, wait_seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
    child = multiprocessing.get_context(method).Process(target=give_a_turn_up, args=(home, wait_seconds))
    child.start()
    child.join()
    print("child exit", child.exitcode)
    print("imported by the parent" if "vesk_py" in sys.modules else "imported by the child only")
    session = os.path.join(home, ".brellowick", "agents", "a", "sessions", "s.json")
    print("turn saved" if os.path.exists(session) else "turn lost")
"""

CHILD_LOST_ONE = ("vesk_py: 1 call was still running at exit after waiting 0.3 seconds; "
                  "the exit goes on without its answer\n")


@pytest.fixture(scope="module")
def multiprocessing_children(tmp_path_factory):
    script = tmp_path_factory.mktemp("script") / "give_up.py"
    script.write_text(MULTIPROCESSING_SCRIPT)
    processes = {(method, wait, importer): subprocess.Popen(
        [sys.executable, str(script), method, str(tmp_path_factory.mktemp(f"{method}-{wait}")), wait],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=dict(os.environ, IMPORTED_BY=importer))
        for method in ("fork", "forkserver") for wait in ("5", "0.3") for importer in IMPORTERS}
    return {case: outcome(process) for case, process in processes.items()}


IMPORTERS = {"parent": "imported by the parent", "child": "imported by the child only"}


@pytest.mark.skipif(UNDER_THREAD_SANITIZER, reason="the child starts a worker thread")
@pytest.mark.parametrize("wait, saved, lines", [("5", "turn saved", []), ("0.3", "turn lost", [CHILD_LOST_ONE])],
                         ids=["the turn ends within the wait", "the turn outlasts the wait"])
@pytest.mark.parametrize("method", ["fork", "forkserver"])
@pytest.mark.parametrize("importer", IMPORTERS)
def test_a_multiprocessing_child_that_gave_a_turn_up_waits_for_it_as_it_exits(multiprocessing_children, method,
                                                                               importer, wait, saved, lines):
    # Whether the parent imported the module before the child was started,
    # or only the child's target imports it, after the child's after-fork
    # callbacks ran.
    status, out, err = multiprocessing_children[method, wait, importer]
    assert (status, out.splitlines()) == (0, ["child exit 0", IMPORTERS[importer], saved]), err
    assert module_lines(err) == lines, err
    assert "Traceback" not in err, err
