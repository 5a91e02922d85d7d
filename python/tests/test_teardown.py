"""Ending the host's side: the process exiting or interrupted while a
handler works, objects closed while other threads call them, copies, and
cancelled calls. The exits run in subprocesses of their own."""

import asyncio
import copy
import json
import os
import re
import select
import signal
import subprocess
import sys
import threading
import _thread

import pytest

import vesk_py
from conftest import borrowed, eventually, given_back, os_threads, outcome, run, start_ignoring_ctrl_c
from vesk_py import VeskAgent, VeskLlmHandler, VeskMemoryHandler, VeskTool, VeskToolHandler, VeskWorkflowRuntime
from vesk_py._callbacks import handles

BASE = ("writer", "Be brief.", "m", 2)

# The start of the child scripts below that end the exit's wait by a
# signal: a thread that sends `signum` to the main thread once it sleeps in
# the module's exit wait (seen there twice in a row).
INTERRUPT_THE_EXIT_WAIT = """
import os, signal, sys, threading, time

def interrupt_the_exit_wait(signum, main=threading.main_thread().ident,
                            exit_wait_file=os.path.join("vesk_py", "_objects.py")):
    seen = 0
    while seen < 2:
        time.sleep(0.01)
        frame = sys._current_frames().get(main)
        seen = seen + 1 if frame and frame.f_code.co_filename.endswith(exit_wait_file) else 0
    signal.pthread_kill(main, signum)
"""

# The model handler prints "working", then, like a slow HTTP call, works in
# 10 ms sleeps: for 90 s, or ("returns_after_exit_wait") until 6 s after
# the process began to exit, after the module's 5 s wait for the workers
# (with room for a loaded machine to begin that wait late), or
# ("turn_ends_within_the_wait") until the exit begins. Or
# ("called_during_finalisation") it has the worker wait in a tool outside
# Python until the interpreter's finalisation has cleared the module's
# globals, and is then called again. The process ends in the meantime; the
# interpreter stops the worker thread when it next asks for the interpreter
# lock. In "two_turns_outlast_a_short_wait" two agents run a turn each and
# the exit waits only 0.5 s for them.
#
# Code that runs after the module's exit hook (an exit hook the program
# registered before it imported the module) calls the library as any code
# does: it runs a turn of its own, or waits for the program's call in hand,
# which the model answers only then, after the module's wait ran out; code
# that runs once the interpreter has begun to finalise (a finaliser of an
# object collected then) gets its calls refused at once.
#
# An interrupt anywhere in the module's exit hook ends its wait as Ctrl-C
# does: one already pending as the hook begins (a C-level kill as the exit
# hook that runs just before the module's), Ctrl-C during the wait, and a
# second SIGTERM during the wait of a program whose SIGTERM handler calls
# sys.exit.
EXIT_SCRIPT = INTERRUPT_THE_EXIT_WAIT + """
import asyncio, atexit, ctypes, gc, json, os, signal, sys, threading, time, types
late = sys.modules["late"] = types.ModuleType("late")  # made before vesk_py: cleared after it
after_the_module = []  # what the exit hook registered here does: it runs after the module's own
atexit.register(lambda: [then() for then in after_the_module])
import vesk_py
if sys.argv[1] == "ctrl_c_as_the_exit_hook_begins":
    # The exit hook that runs just before the module's: no line of Python
    # runs between the two.
    atexit.register(ctypes.CDLL(None).kill, os.getpid(), signal.SIGINT)

# Ctrl-C raises KeyboardInterrupt also where this process was started with
# SIGINT ignored, which the interpreter would otherwise keep.
signal.signal(signal.SIGINT, signal.default_int_handler)

mode, home = sys.argv[1], sys.argv[2]
entered = threading.Semaphore(0)
printing = threading.Lock()  # two handlers' lines must not interleave
exit_began, later_hook_began, answered = [], threading.Event(), threading.Event()
atexit.register(lambda: exit_began.append(time.monotonic()))  # runs before the module's own
fifo = os.path.join(home, "fifo")
os.mkfifo(fifo)

def say(*words):
    with printing:
        print(*words, flush=True)

class Slow(vesk_py.VeskLlmHandler):
    def complete(self, model, messages_json, tools_json):
        if json.loads(messages_json)[-1]["role"] == "Tool":
            return "done"
        say("working")
        entered.release()
        if mode == "called_during_finalisation":
            call = {"id": "1", "type": "function",
                    "function": {"name": "exec", "arguments": json.dumps({"cmd": "read x < " + fifo})}}
            return json.dumps({"content": "", "tool_calls": [json.dumps(call)], "model": "m"})
        if mode == "a_later_exit_hook_waits_for_the_call_in_hand":
            later_hook_began.wait(60)
            return "late"
        give_up = time.monotonic() + 90
        while time.monotonic() < give_up:
            if mode == "returns_after_exit_wait" and exit_began and time.monotonic() > exit_began[0] + 6:
                return "late"
            if mode in ("turn_ends_within_the_wait", "ctrl_c_under_run_until_complete") and exit_began:
                return "in time"
            time.sleep(0.01)
        return "very late"

class Fast(vesk_py.VeskLlmHandler):
    def complete(self, model, messages_json, tools_json):
        return "done"

class Loop(vesk_py.VeskAgentLoopHandler):
    def run(self, request_json):
        return "looped"

class EndTheTool:
    def __del__(self, open=os.open, write=os.write, sleep=time.sleep, fifo=fifo,
                flags=os.O_WRONLY | os.O_NONBLOCK):
        write(open(fifo, flags), b"go\\n")
        sleep(1)  # meanwhile the worker calls the model through the module's tables

class CallsAsTheInterpreterFinalises:
    def __del__(self):
        say("finalising:", sys.is_finalizing())
        with vesk_py.VeskAgent.with_llm("late", "p", "m", 2, Fast(), workspace_home=home) as agent:
            for call in (lambda: asyncio.run(agent.run("s", "hi")), lambda: agent.set_agent_loop_handler(Loop()),
                         agent.clear_agent_loop_handler):
                try:
                    say(call())
                except vesk_py.VeskError as error:
                    say(f"{type(error).__name__}: {error}")

def run_a_turn_of_its_own():
    with vesk_py.VeskAgent.with_llm("late", "p", "m", 2, Fast(), workspace_home=home) as agent:
        say(asyncio.run(agent.run("s", "hi")))

def leave_a_cycle_to_the_finalisation():
    gc.collect()  # counts start anew: only the collection as the interpreter finalises takes the cycle
    cycle = CallsAsTheInterpreterFinalises()
    cycle.itself = cycle

def wait_for_the_call_in_hand():
    later_hook_began.set()
    answered.wait(60)

def turn_in_a_thread(agent):
    reply = asyncio.run(agent.run("s", "hi"))
    if mode == "a_later_exit_hook_waits_for_the_call_in_hand":
        say(reply)
        answered.set()

if mode == "called_during_finalisation":
    late.end_the_tool = EndTheTool()
if mode == "a_later_exit_hook_runs_a_turn":
    after_the_module.append(run_a_turn_of_its_own)
elif mode == "calls_as_the_interpreter_finalises":
    after_the_module.append(leave_a_cycle_to_the_finalisation)
else:
    agents = [vesk_py.VeskAgent.with_llm(f"slow{i}", "p", "m", 2, Slow(), workspace_home=home)
              for i in range(2 if mode == "two_turns_outlast_a_short_wait" else 1)]
if mode in ("a_later_exit_hook_runs_a_turn", "calls_as_the_interpreter_finalises"):
    pass
elif mode == "interrupted":
    asyncio.run(agents[0].run("s", "hi"))  # the test sends SIGINT once the handler works
elif mode == "ctrl_c_under_run_until_complete":
    # SIGINT (sent once the handler works) ends run_until_complete and
    # leaves the call's task waiting in a loop that never runs again.
    vesk_py._objects._EXIT_WAIT_SECONDS = 60
    asyncio.new_event_loop().run_until_complete(agents[0].run("s", "hi"))
else:
    for agent in agents:
        threading.Thread(target=turn_in_a_thread, args=(agent,), daemon=True).start()
    for agent in agents:
        entered.acquire()  # the main program returns while the handlers work
    # A turn that ends at once need not race a 5 s wait on a loaded machine.
    waits = {"two_turns_outlast_a_short_wait": 0.5, "turn_ends_within_the_wait": 60,
             "ctrl_c_in_the_exit_wait": 600, "sigterm_in_the_exit_wait": 600,
             "a_later_exit_hook_waits_for_the_call_in_hand": 0}
    if mode in waits:
        vesk_py._objects._EXIT_WAIT_SECONDS = waits[mode]
    if mode == "a_later_exit_hook_waits_for_the_call_in_hand":
        after_the_module.append(wait_for_the_call_in_hand)
    elif mode == "ctrl_c_in_the_exit_wait":
        threading.Thread(target=interrupt_the_exit_wait, args=(signal.SIGINT,), daemon=True).start()
    elif mode == "sigterm_in_the_exit_wait":
        # The guide's SIGTERM handler of a program without an event loop,
        # and a second SIGTERM as the exit waits.
        signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
        threading.Thread(target=interrupt_the_exit_wait, args=(signal.SIGTERM,), daemon=True).start()
        signal.pthread_kill(threading.main_thread().ident, signal.SIGTERM)
        time.sleep(600)
"""

WORKING = "working\n"
LOST_ONE = "vesk_py: 1 call was still running at exit after waiting 5 seconds; the exit goes on without its answer\n"
LOST_TWO = ("vesk_py: 2 calls were still running at exit after waiting 0.5 seconds; "
            "the exit goes on without their answers\n")
LOST_NOW = "vesk_py: 1 call was still running at exit after waiting 0 seconds; the exit goes on without its answer\n"
# The line of a wait that an interrupt ended: the seconds waited so far.
LOST_CUT = re.compile(r"vesk_py: 1 call was still running at exit after waiting \d+(\.\d)? seconds; "
                      r"the exit goes on without its answer\n")
REFUSED = ("VeskError: Host error: the host is shutting down and takes no more calls from the library's workers, "
           "so this call can no longer be answered\n")

# mode -> (the standard output, the exit status, the lines of the module on
# standard error) expected. An uncaught KeyboardInterrupt ends Python by
# SIGINT; the turn of the call it cancelled still runs, and is lost.
EXITS = {
    "handler_still_working": (WORKING, 0, [LOST_ONE]),
    "returns_after_exit_wait": (WORKING, 0, [LOST_ONE]),
    "called_during_finalisation": (WORKING, 0, [LOST_ONE]),
    "two_turns_outlast_a_short_wait": (WORKING * 2, 0, [LOST_TWO]),
    "turn_ends_within_the_wait": (WORKING, 0, []),
    "interrupted": (WORKING, -signal.SIGINT, [LOST_ONE]),
    # The task left waiting in a loop that no longer runs cannot finish its
    # call: the exit does, once the worker has answered, and the turn, which
    # ended within the wait, is not reported lost.
    "ctrl_c_under_run_until_complete": (WORKING, -signal.SIGINT, []),
    # An interrupt ends the wait at once, without a traceback, and the line
    # says how long the exit had waited.
    "ctrl_c_in_the_exit_wait": (WORKING, 0, [LOST_CUT]),
    "ctrl_c_as_the_exit_hook_begins": (WORKING, 0, [LOST_CUT]),
    "sigterm_in_the_exit_wait": (WORKING, 0, [LOST_CUT]),
    "a_later_exit_hook_runs_a_turn": ("done\n", 0, []),
    # The module's wait gave up on the call at once; the later hook gets
    # its answer all the same.
    "a_later_exit_hook_waits_for_the_call_in_hand": (WORKING + "late\n", 0, [LOST_NOW]),
    "calls_as_the_interpreter_finalises": ("finalising: True\n" + REFUSED * 3, 0, []),
}


# The modes whose child gets SIGINT once its handler works.
INTERRUPTED = ("interrupted", "ctrl_c_under_run_until_complete")


def module_lines(err):
    """The lines the module itself wrote on standard error."""
    return [line for line in err.splitlines(keepends=True) if line.startswith("vesk_py: ")]


@pytest.fixture(scope="module")
def exits(tmp_path_factory):
    """Runs every exit script at once (the longest wait out the module's exit
    wait) and gives mode -> (exit status, standard output, standard error). The
    children inherit the environment: the library, and the sanitizer
    runtime that a sanitizer build preloads."""
    processes = {}
    for mode in EXITS:
        home = str(tmp_path_factory.mktemp(mode))
        processes[mode] = start_ignoring_ctrl_c([sys.executable, "-c", EXIT_SCRIPT, mode, home],
                                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    first_lines = {}
    for mode in INTERRUPTED:
        first_lines[mode] = processes[mode].stdout.readline()
        if first_lines[mode] == "working\n":
            processes[mode].send_signal(signal.SIGINT)
    outcomes = {mode: outcome(process) for mode, process in processes.items()}
    for mode, first_line in first_lines.items():
        status, out, err = outcomes[mode]
        outcomes[mode] = (status, first_line + out, err)
    return outcomes


@pytest.mark.parametrize("mode", EXITS)
def test_process_ends_cleanly_while_a_handler_works(exits, mode):
    expected_out, expected_status, expected_lines = EXITS[mode]
    status, out, err = exits[mode]
    assert out == expected_out, err
    assert "terminate called" not in err
    assert status == expected_status, err
    # A wait that runs out says how many turns it leaves behind, once.
    lines = module_lines(err)
    assert len(lines) == len(expected_lines), err
    for line, expected in zip(lines, expected_lines):
        assert expected.fullmatch(line) if isinstance(expected, re.Pattern) else line == expected, err
    assert "Exception ignored" not in err, err
    if mode not in INTERRUPTED:  # there the KeyboardInterrupt ends the program, with its traceback
        assert "Traceback" not in err, err


# A worker in the built-in exec tool while the interpreter finalises, whose
# next call into Python is `call`. The tool's command tells the main program
# that it runs (the worker is then in the library's own code), and ends once
# HOLD's exit handler opens `go`: among the C exit handlers, after the
# interpreter has finalised and, since it was registered before the library
# was loaded, after the library's static objects were destroyed. The handler
# then holds the process until the test opens `held`. The logger is
# installed after the library is loaded, so that its objects go too: the
# worker logs as it stops after that.
#
# The exit's wait ends in one of three ways: it runs out at once; Ctrl-C
# cuts it; or ("in time") it finds nothing to wait for, as the work is
# started by an exit hook that runs after the module's own (one registered
# before the module was imported). For "future wake", a workflow runtime's
# worker waits for the task in the tool, with a few hundred inspections of
# a paused run queued behind it (their futures freed: nobody is woken for
# them) and one more that is polled: the runtime reads run states after the
# library's static objects were destroyed, then wakes the last one.
AFTER_FINALISATION_SCRIPT = INTERRUPT_THE_EXIT_WAIT + r"""
import asyncio, atexit, ctypes, json, os, signal, sys, threading, time
call, wait, home, hold = sys.argv[1:5]
started, go, held = (os.path.join(home, name) for name in ("started", "go", "held"))
for fifo in (started, go, held):
    os.mkfifo(fifo)
ctypes.CDLL(hold).hold_after_finalisation(go.encode(), held.encode())
after_the_module = []  # what the exit hook registered here does: it runs after the module's own
atexit.register(lambda: [then() for then in after_the_module])
import vesk_py
vesk_py.init_logger("vesk_next::host=warn")
signal.signal(signal.SIGINT, signal.default_int_handler)  # whatever SIGINT this process inherited
vesk_py._objects._EXIT_WAIT_SECONDS = 600 if wait == "cut by Ctrl-C" else 0
EXEC = {"id": "1", "function": {"name": "exec", "arguments": {"cmd": f"echo > {started}; cat {go}"}}}
PROBE = {"id": "2", "function": {"name": "probe", "arguments": {}}}

class Model(vesk_py.VeskLlmHandler):
    def complete(self, model, messages_json, tools_json):
        if json.loads(messages_json)[-1]["role"] != "User":
            return "done"
        return json.dumps({"content": "", "tool_calls": [EXEC, PROBE] if call == "VeskToolHandler.execute" else [EXEC]})

class Tools(vesk_py.VeskToolHandler):
    def execute(self, name, arguments_json, agent_dir, workspace_dir, sessions_dir):
        return "probed"

class Steps(vesk_py.VeskStepHandler):
    def on_step(self, step):
        pass

class Memory(vesk_py.VeskMemoryHandler):
    def recall(self, memory_name, session_id, query, limit):
        return []

    def flush(self, memory_name, session_id):
        pass

class Loop(vesk_py.VeskAgentLoopHandler):
    def run(self, request_json):
        return "looped"

def in_a_thread(coroutine):
    threading.Thread(target=asyncio.run, args=(coroutine,), daemon=True).start()

def sent_and_freed(future, family):
    codes = []  # alive until the free has answered the stored callback
    family.poll(future, vesk_py.future._APPEND, codes)  # sends the call
    family.free(future)

def task(name):
    return json.dumps({"id": name, "target": {"type": "agent_id", "value": name}, "prompt": "go"})

def flow(name, *nodes, edges=()):
    return json.dumps({"id": name, "name": name, "nodes": list(nodes), "edges": list(edges)})

def begin():
    args = ("slow", "p", "m", 2 if call == "VeskLlmHandler.complete" else 1)
    if call == "VeskToolHandler.execute":
        tool = vesk_py.VeskTool("probe", "d", "{}")
        agent = vesk_py.VeskAgent.with_tools_and_llm(*args, [tool], Tools(), Model(), workspace_home=home)
    elif call == "VeskMemoryHandler.flush":
        agent = vesk_py.VeskAgent.with_memory_and_llm(*args, ["notes"], Memory(), Model(), workspace_home=home)
    else:
        agent = vesk_py.VeskAgent.with_llm(*args, Model(), workspace_home=home)
    if call == "VeskStepHandler.on_step":
        in_a_thread(agent.run_with_events("s", "go", Steps()))
    elif call == "VeskAgentLoopHandler.run":  # a workflow's second task goes to an agent with a loop handler
        looped = vesk_py.VeskAgent.with_llm("looped", "p", "m", 1, Model(), workspace_home=home)
        looped.set_agent_loop_handler(Loop())
        nodes = [{"id": name, "kind": "task", "task_id": name} for name in ("slow", "looped")]
        edges = [{"from": "slow", "to": "looped", "transition": {"type": "on_success"}}]
        runtime = vesk_py.VeskWorkflowRuntime([agent, looped], [task("slow"), task("looped")],
                                              [flow("f", *nodes, edges=edges)], workspace_home=home)
        in_a_thread(runtime.start_json(json.dumps({"workflow_id": "f", "input": {}})))
    elif call == "VeskLlmHandler.free":  # a run whose future is freed: no wake, and the agent goes after it
        text = vesk_py.buffers.from_str
        sent_and_freed(vesk_py._lib.vesk_py_fn_method_veskagent_run(agent._clone(), text("s"), text("go")),
                       vesk_py.futures["buffer"])
    elif call == "future wake":
        gated = flow("gated", {"id": "approve", "kind": "human_gate", "prompt": "Keep it?"})
        runtime = vesk_py.VeskWorkflowRuntime([agent], [task("slow")],
                                              [gated, flow("f", {"id": "slow", "kind": "task", "task_id": "slow"})],
                                              workspace_home=home)
        paused = json.loads(asyncio.run(runtime.start_json(json.dumps({"workflow_id": "gated", "input": {}}))))
        lib, text, family = vesk_py._lib, vesk_py.buffers.from_str, vesk_py.futures["buffer"]
        started_json = lib.vesk_py_fn_method_veskworkflowruntime_start_json
        inspect_json = lib.vesk_py_fn_method_veskworkflowruntime_inspect_json
        sent_and_freed(started_json(runtime._clone(), text(json.dumps({"workflow_id": "f", "input": {}}))), family)
        for _ in range(300):
            sent_and_freed(inspect_json(runtime._clone(), text(paused["run_id"])), family)
        in_a_thread(runtime.inspect_json(paused["run_id"]))
    else:
        in_a_thread(agent.run("s", "go"))
    with open(started) as command:
        command.read()

if wait == "in time":
    after_the_module.append(begin)
else:
    begin()
if wait == "cut by Ctrl-C":
    threading.Thread(target=interrupt_the_exit_wait, args=(signal.SIGINT,), daemon=True).start()
"""

HOLD = r"""
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static char go[4096], held[4096];

static void hold(void) {
  int fd = open(go, O_WRONLY);
  if (fd >= 0) {
    (void)write(fd, "go\n", 3);
    close(fd);
  }
  fd = open(held, O_RDONLY);
  if (fd >= 0) {
    char c;
    (void)read(fd, &c, 1);
    close(fd);
  }
}

void hold_after_finalisation(const char* go_path, const char* held_path) {
  strncpy(go, go_path, sizeof go - 1);
  strncpy(held, held_path, sizeof held - 1);
  atexit(hold);
}
"""

STOPPED = "vesk_next::host: A worker came to a call into the host after the host's exit; it stops there"


@pytest.fixture(scope="module")
def hold(tmp_path_factory):
    """The library of HOLD's exit handler, built with the C compiler."""
    directory = tmp_path_factory.mktemp("hold")
    (directory / "hold.c").write_text(HOLD)
    subprocess.run(["cc", "-shared", "-fPIC", "-o", str(directory / "libhold.so"), str(directory / "hold.c")],
                   check=True)
    return str(directory / "libhold.so")


# call into Python -> how the exit's wait ends
AFTER_FINALISATION = {
    "future wake": "cut by Ctrl-C",
    "VeskLlmHandler.complete": "run out",
    "VeskToolHandler.execute": "in time",
    "VeskMemoryHandler.flush": "run out",
    "VeskStepHandler.on_step": "run out",
    "VeskAgentLoopHandler.run": "run out",
    "VeskLlmHandler.free": "run out",
}


@pytest.mark.parametrize("call", AFTER_FINALISATION)
def test_a_worker_whose_next_call_into_python_comes_after_finalisation_stops_before_it(tmp_path, hold, call):
    child = start_ignoring_ctrl_c([sys.executable, "-c", AFTER_FINALISATION_SCRIPT, call, AFTER_FINALISATION[call],
                                   str(tmp_path), hold],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                  env=dict(os.environ, NO_COLOR="1"))
    # The worker's line as it stops, or the end of the output if the
    # process ended first (as it did by SIGSEGV when the worker called in).
    ready, _, _ = select.select([child.stdout], [], [], 120)
    line = child.stdout.readline() if ready else ""
    if line:
        with open(tmp_path / "held", "w"):
            pass  # lets the exit go on
    status, out, err = outcome(child)
    assert line.endswith(f"{STOPPED} call={call}\n"), (status, line, out, err)
    assert (status, out) == (0, ""), err
    assert "Traceback" not in err and "Fatal Python error" not in err, err


class Echo(VeskLlmHandler):
    def complete(self, model, messages_json, tools_json):
        return "ok"


class Echo(VeskLlmHandler):
    def complete(self, model, messages_json, tools_json):
        return "ok"


class Memory(VeskMemoryHandler):
    pass


class Tools(VeskToolHandler):
    pass


def task_json():
    return json.dumps({"id": "t", "target": {"type": "agent_id", "value": "writer"}, "prompt": "p"})


def agent_with(model, home):
    return VeskAgent.with_llm(*BASE, model, workspace_home=home)


def runtime_over(model, home):
    """A runtime over an agent answering through `model`; the runtime alone
    holds the agent."""
    with agent_with(model, home) as agent:
        return VeskWorkflowRuntime([agent], [task_json()], [], home)


def configure(agent):
    agent.configure_workflow("writer", ["writes"])


def list_workflows(runtime):
    assert run(runtime.list_workflows_json()) == "[]"


# kind -> (make over a model handler, one call, the text of the closed error)
KINDS = {
    "agent": (agent_with, configure, "the agent is closed"),
    "workflow runtime": (runtime_over, list_workflows, "the workflow runtime is closed"),
}


@pytest.fixture
def fast_switching():
    """Threads switch as often as the interpreter allows, so that races of
    the module's own code show."""
    before = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(before)


@pytest.mark.parametrize("kind", KINDS)
def test_calls_racing_close_either_work_or_find_the_object_closed(home, fast_switching, kind):
    make, call, closed = KINDS[kind]
    for _ in range(20):
        model = Echo()
        obj = make(model, home)
        calls, failures = [], []

        def caller():
            try:
                while True:
                    call(obj)
                    calls.append(1)
            except ValueError as error:
                if str(error) != closed:
                    failures.append(error)
            except BaseException as error:  # reported by the test's thread
                failures.append(error)

        threads = [threading.Thread(target=caller) for _ in range(6)]
        for thread in threads:
            thread.start()
        eventually(lambda: len(calls) >= 10 or failures, "the first calls")
        obj.close()
        for thread in threads:
            thread.join()
        assert failures == []
        # Every reference a call took was given back: the object ends.
        eventually(lambda: given_back(model), "the model handler")


@pytest.mark.parametrize("kind", KINDS)
def test_concurrent_closes_free_once(home, fast_switching, monkeypatch, kind):
    make = KINDS[kind][0]
    lib, name = vesk_py._lib, (VeskAgent if kind == "agent" else VeskWorkflowRuntime)._FREE
    free, freed = getattr(lib, name), []
    monkeypatch.setattr(lib, name, lambda handle, status: (freed.append(handle), free(handle, status)))
    for _ in range(10):
        obj = make(Echo(), home)
        del freed[:]
        closing = threading.Barrier(8)
        threads = [threading.Thread(target=lambda: (closing.wait(), obj.close())) for _ in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        assert len(freed) == 1


@pytest.mark.parametrize("copier", [copy.copy, copy.deepcopy])
@pytest.mark.parametrize("kind", KINDS)
def test_a_copy_has_its_own_reference(home, kind, copier):
    make, call, closed = KINDS[kind]
    model = Echo()
    original = make(model, home)
    original.notes = ["kept"]
    duplicate = copier(original)
    assert type(duplicate) is type(original) and duplicate is not original
    assert duplicate.notes == ["kept"] and (duplicate.notes is original.notes) == (copier is copy.copy)
    original.close()
    call(duplicate)
    with pytest.raises(ValueError, match=f"^{closed}$"):
        call(original)
    with pytest.raises(ValueError, match=f"^{closed}$"):
        copier(original)
    assert not given_back(model)
    duplicate.close()
    eventually(lambda: given_back(model), "the model handler")


class Parts:
    """What a case of the argument table may pass: fresh handlers, an agent
    without any, and the workspace home."""

    def __init__(self, home):
        self.home = home
        self.model, self.memory, self.tools = Echo(), Memory(), Tools()
        self.agent = VeskAgent.new(*BASE, workspace_home=home)


TOOL = VeskTool("t", "d", "{}")


@pytest.mark.parametrize("call, message", [
    (lambda p: VeskAgent.with_memory_and_llm(*BASE, "notes", p.memory, p.model, workspace_home=p.home),
     "memories must be a sequence of str, not str"),
    (lambda p: VeskAgent.with_memory(*BASE, b"notes", p.memory, workspace_home=p.home),
     "memories must be a sequence of str, not bytes"),
    (lambda p: VeskAgent.with_memory(*BASE, ["notes", None], p.memory, workspace_home=p.home),
     r"memories\[1\] must be str, not NoneType"),
    (lambda p: VeskAgent.with_tools_and_llm(*BASE, [("t", "d", "{}")], p.tools, p.model, workspace_home=p.home),
     r"tools\[0\] must be VeskTool, not tuple"),
    (lambda p: VeskAgent.with_tools(*BASE, TOOL, p.tools, workspace_home=p.home),
     "tools must be a sequence of VeskTool, not VeskTool"),
    (lambda p: VeskAgent.with_tools_memory_and_llm(*BASE, [TOOL], p.tools, "m", p.memory, p.model,
                                                   workspace_home=p.home),
     "memories must be a sequence of str, not str"),
    (lambda p: p.agent.configure_workflow("id", "research"), "capabilities must be a sequence of str, not str"),
    (lambda p: VeskWorkflowRuntime(p.agent, [], [], p.home), "agents must be a sequence of VeskAgent, not VeskAgent"),
    (lambda p: VeskWorkflowRuntime([p.agent], task_json(), [], p.home),
     "tasks_json must be a sequence of str, not str"),
    (lambda p: VeskWorkflowRuntime([], [], b"{}", p.home), "workflows_json must be a sequence of str, not bytes"),
])
def test_a_text_or_item_of_the_wrong_type_where_a_list_is_expected(home, call, message):
    parts = Parts(home)
    with parts.agent:
        with pytest.raises(TypeError, match=f"^{message}$"):
            call(parts)
    # Refused before anything was lent to the library.
    assert given_back(parts.model, parts.memory, parts.tools)
    assert handles.unknown_releases == 0


def a_thread_started_with_thread_module(home):
    held = _thread.allocate_lock()
    held.acquire()
    _thread.start_new_thread(held.acquire, ())  # runs until the lock is released
    return held.release


def an_agent_reference_never_freed(home):
    # An agent without handlers: nothing but its worker, a native thread,
    # which runs until the last reference of the agent is freed.
    agent = VeskAgent.new(*BASE, workspace_home=home)
    reference = agent._clone()
    agent.close()
    return lambda: vesk_py._lib.vesk_py_fn_free_veskagent(reference, None)


def an_agent_left_open(home):
    agent = VeskAgent.new(*BASE, workspace_home=home)
    return agent.close


# leak -> how the counts compared after each test differ while it lasts
# (the library's workers and a thread started with _thread are threads of
# the system, which a system without /proc does not list)
LEAKS = {
    a_thread_started_with_thread_module: {"python threads": 1, "os threads": 1},
    an_agent_reference_never_freed: {"os threads": 1},
    an_agent_left_open: {"open library objects": {"VeskAgent": 1}, "library references owned": 1, "os threads": 1},
}


@pytest.mark.parametrize("leak", LEAKS, ids=lambda leak: leak.__name__.replace("_", " "))
def test_the_check_after_each_test_sees_what_it_left_behind(home, leak):
    # The autouse fixture compares these counts before and after every test:
    # each leak must show in them, and nothing else; once it is undone, the
    # fixture finds everything back where it was.
    expected = dict(LEAKS[leak])
    if os_threads() is None:
        del expected["os threads"]
        if not expected:
            pytest.skip("the system does not list a process's threads")
    before = borrowed()

    def difference():
        after = borrowed()
        return {name: after[name] - before[name] if type(after[name]) is int else after[name]
                for name in before if after[name] != before[name]}

    undo = leak(home)
    try:
        eventually(lambda: difference() == expected, f"the leak to show as {expected}")
    finally:
        undo()


def test_cancelled_calls_answer_at_once_and_their_runs_still_run(home):
    entered, release = threading.Event(), threading.Event()

    class Held(VeskLlmHandler):
        def __init__(self):
            self.messages = []

        def complete(self, model, messages_json, tools_json):
            self.messages.append(json.loads(messages_json)[-1]["content"])
            entered.set()
            release.wait(30)
            return "reply"

    async def main(agent):
        never_started = asyncio.ensure_future(agent.run("s0", "never sent"))
        never_started.cancel()
        working = asyncio.ensure_future(agent.run("s1", "working"))
        await asyncio.get_running_loop().run_in_executor(None, entered.wait)
        queued = asyncio.ensure_future(agent.run("s2", "queued"))
        await asyncio.sleep(0)  # its request is sent
        working.cancel()
        queued.cancel()
        for task in (never_started, working, queued):
            with pytest.raises(asyncio.CancelledError):
                await task
        assert not release.is_set()  # answered while the worker was still busy
        release.set()
        return await agent.run("s3", "after")

    model = Held()
    with VeskAgent.with_llm(*BASE, model, workspace_home=home) as agent:
        assert run(main(agent)) == "reply"
    assert model.messages == ["working", "queued", "after"]
    sessions = os.listdir(os.path.join(home, ".brellowick", "agents", "writer", "sessions"))
    assert sorted(sessions) == ["s1.json", "s2.json", "s3.json"]


# A call given up mid-turn (its task cancelled, or Ctrl-C under asyncio.run
# or in `vesk_py.wait`), whose turn the worker then finishes; then the agent
# is closed, dropped, or left for the exit to close. The child prints what
# it saw, and an exit hook that runs after the module's own prints how many
# handlers the library still held when the module's exit wait was over:
# none means the wait ended because everything was given back, not because
# it ran out.
GIVE_UP_SCRIPT = """
import asyncio, atexit, gc, signal, sys, threading, time, weakref
atexit.register(lambda: print("held at the end of the exit:", len(sys.modules["vesk_py._callbacks"].handles)))
import vesk_py

give_up, after, home = sys.argv[1:]
entered, given_up, returned = threading.Event(), threading.Event(), threading.Event()
signal.signal(signal.SIGINT, signal.default_int_handler)  # whatever SIGINT this process inherited

class Model(vesk_py.VeskLlmHandler):
    def complete(self, model, messages_json, tools_json):
        print("working", flush=True)
        entered.set()
        given_up.wait(60)  # the turn goes on once the call was given up, however long that took
        returned.set()
        return "done"

model = Model()
model_ref = weakref.ref(model)
agent = vesk_py.VeskAgent.with_llm("a", "p", "m", 2, model, workspace_home=home)
del model

def interrupt_mid_turn():
    entered.wait()
    signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)

async def cancel_mid_turn():
    task = asyncio.ensure_future(agent.run("s", "hi"))
    await asyncio.get_running_loop().run_in_executor(None, entered.wait)
    task.cancel()
    try:
        await task
    except asyncio.CancelledError:
        print("cancelled")

def wait_on_the_thread():
    lib, buffers = vesk_py._lib, vesk_py.buffers
    future = lib.vesk_py_fn_method_veskagent_run(agent._clone(), buffers.from_str("s"), buffers.from_str("hi"))
    vesk_py.wait(vesk_py.futures["buffer"], future)

if give_up == "cancelled":
    asyncio.run(cancel_mid_turn())
else:
    threading.Thread(target=interrupt_mid_turn).start()
    try:
        if give_up == "ctrl_c_asyncio":
            asyncio.run(agent.run("s", "hi"))
        else:
            wait_on_the_thread()
    except KeyboardInterrupt:
        print("interrupted")
given_up.set()
returned.wait()
if after != "nothing":
    if after == "close":
        agent.close()
    else:
        del agent
        gc.collect()
    give_up_at = time.monotonic() + 30
    while model_ref() is not None and time.monotonic() < give_up_at:
        time.sleep(0.005)
    print("given back" if model_ref() is None else "still held")
"""

GIVE_UPS = {"cancelled": "cancelled", "ctrl_c_asyncio": "interrupted", "ctrl_c_wait": "interrupted"}
AFTERS = ["close", "drop", "nothing"]


@pytest.fixture(scope="module")
def given_up_calls(tmp_path_factory):
    """Runs every case of the table at once; (give up, after) -> (exit
    status, standard output, standard error)."""
    processes = {}
    for give_up in GIVE_UPS:
        for after in AFTERS:
            home = str(tmp_path_factory.mktemp(f"{give_up}-{after}"))
            processes[give_up, after] = start_ignoring_ctrl_c(
                [sys.executable, "-c", GIVE_UP_SCRIPT, give_up, after, home],
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    return {case: outcome(process) for case, process in processes.items()}


@pytest.mark.parametrize("after", AFTERS)
@pytest.mark.parametrize("give_up", GIVE_UPS)
def test_a_given_up_call_lets_its_agent_go_once_the_worker_has_carried_it_out(given_up_calls, give_up, after):
    status, out, err = given_up_calls[give_up, after]
    expected = ["working", GIVE_UPS[give_up]]
    if after != "nothing":
        expected.append("given back")  # the handler, as soon as the agent is closed or dropped
    expected.append("held at the end of the exit: 0")  # the exit did not wait for the given-up call
    assert out.splitlines() == expected, err
    assert status == 0, err
    assert module_lines(err) == [], err


# Rounds of a turn given up by Ctrl-C, with a second Ctrl-C close behind the
# first (at gaps from none to a few milliseconds), so that it lands at
# different points of the driver giving the call up and after (every such
# point in turn: test_future_driver.py). After each round the count of running calls must
# come back to zero once the worker has answered; at the end, closing the
# agent must give its handler back (no future of a round still holds it).
INTERRUPT_BURST_SCRIPT = """
import asyncio, signal, sys, threading, time, weakref
import vesk_py
from vesk_py.future import running_calls

driver, home = sys.argv[1:]
entered, sent = threading.Event(), threading.Event()
signal.signal(signal.SIGINT, signal.default_int_handler)  # whatever SIGINT this process inherited

# Answers once both Ctrl-Cs are sent, so that the first lands in the call
# however late its sender runs; the second lands before the round's last
# join, as the join before it waits for the sender.
class Model(vesk_py.VeskLlmHandler):
    def complete(self, model, messages_json, tools_json):
        entered.set()
        sent.wait(60)
        return "done"

model = Model()
model_ref = weakref.ref(model)
agent = vesk_py.VeskAgent.with_llm("a", "p", "m", 2, model, workspace_home=home)
del model
main = threading.main_thread().ident

def two_interrupts(gap):
    entered.wait()
    signal.pthread_kill(main, signal.SIGINT)
    until = time.perf_counter() + gap
    while time.perf_counter() < until:
        pass
    signal.pthread_kill(main, signal.SIGINT)
    sent.set()

def drive():
    if driver == "asyncio":
        asyncio.run(agent.run("s", "hi"))
    else:
        lib, buffers = vesk_py._lib, vesk_py.buffers
        future = lib.vesk_py_fn_method_veskagent_run(agent._clone(), buffers.from_str("s"), buffers.from_str("hi"))
        vesk_py.wait(vesk_py.futures["buffer"], future)

def eventually(condition):
    give_up = time.monotonic() + 30
    while not condition() and time.monotonic() < give_up:
        time.sleep(0.002)
    return condition()

gaps = [0, 1e-6, 3e-6, 1e-5, 3e-5, 1e-4, 3e-4, 1e-3, 3e-3] * 4
for number, gap in enumerate(gaps):
    entered.clear()
    sent.clear()
    firing = threading.Thread(target=two_interrupts, args=(gap,))
    firing.start()
    interrupts = 0
    try:
        try:
            drive()
        except KeyboardInterrupt:
            interrupts += 1
        firing.join()
    except KeyboardInterrupt:
        interrupts += 1
    firing.join()
    if interrupts == 0:
        print(f"round {number}: no interrupt came", flush=True)
        sys.exit(1)
    if not eventually(lambda: len(running_calls) == 0):
        print(f"round {number}: {len(running_calls)} calls still counted after the turn", flush=True)
        sys.exit(1)
agent.close()
print("given back" if eventually(lambda: model_ref() is None) else "still held")
"""


@pytest.mark.parametrize("driver", ["asyncio", "thread"])
def test_a_second_interrupt_while_a_call_is_given_up_keeps_the_count_and_frees_the_call(tmp_path, driver):
    process = start_ignoring_ctrl_c([sys.executable, "-c", INTERRUPT_BURST_SCRIPT, driver, str(tmp_path)],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    status, out, err = outcome(process, timeout=300)
    assert (status, out) == (0, "given back\n"), err
    assert module_lines(err) == [], err


# The exit's line where it is read when the program replaced sys.stderr: a
# turn outlasts a short exit wait, and the line must reach the process's own
# standard error once, or, when sys.stderr is a stream that took standard
# error over and names it (as a notebook kernel's does, its text going to a
# client that may be gone by then), the descriptor it names.
EXIT_LINE_SCRIPT = """
import asyncio, io, os, sys, threading, time
import vesk_py

replacement, home, log = sys.argv[1:]
vesk_py._objects._EXIT_WAIT_SECONDS = 0.5
entered = threading.Event()


class Slow(vesk_py.VeskLlmHandler):
    def complete(self, model, messages_json, tools_json):
        entered.set()
        time.sleep(3)
        return "late"


class KernelStream:
    def __init__(self, fd):
        self.fd = fd

    def write(self, text):
        return len(text)  # to a client gone by now

    def flush(self):
        pass

    def fileno(self):
        return self.fd


agent = vesk_py.VeskAgent.with_llm("a", "p", "m", 2, Slow(), workspace_home=home)
threading.Thread(target=lambda: asyncio.run(agent.run("s", "hi")), daemon=True).start()
entered.wait()
if replacement == "a text buffer":
    sys.stderr = io.StringIO()
elif replacement == "a file on standard error":
    sys.stderr = open(os.dup(2), "w")
elif replacement == "a kernel's stream":
    sys.stderr = KernelStream(os.open(log, os.O_WRONLY | os.O_CREAT))
"""

LOST_AFTER_HALF_A_SECOND = ("vesk_py: 1 call was still running at exit after waiting 0.5 seconds; "
                            "the exit goes on without its answer\n")


# sys.stderr replaced by -> (the module's lines on standard error, the log)
EXIT_LINE_PLACES = {
    "nothing": ([LOST_AFTER_HALF_A_SECOND], ""),
    "a text buffer": ([LOST_AFTER_HALF_A_SECOND], ""),
    "a file on standard error": ([LOST_AFTER_HALF_A_SECOND], ""),
    "a kernel's stream": ([], LOST_AFTER_HALF_A_SECOND),
}


@pytest.mark.parametrize("replacement", EXIT_LINE_PLACES)
def test_the_exit_line_reaches_standard_error_when_sys_stderr_was_replaced(tmp_path, replacement):
    log = tmp_path / "kernel.log"
    log.write_text("")
    process = subprocess.run([sys.executable, "-c", EXIT_LINE_SCRIPT, replacement, str(tmp_path), str(log)],
                             capture_output=True, text=True, timeout=120)
    assert process.returncode == 0, process.stderr
    assert (module_lines(process.stderr), log.read_text()) == EXIT_LINE_PLACES[replacement], process.stderr
