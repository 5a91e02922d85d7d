import os
import sys

# The asyncio the tests run on, chosen before asyncio is imported:
# VESK_PY_ASYNCIO=python takes the pure-Python Future and Task (as where the
# C _asyncio module is unavailable), =uvloop makes every new event loop
# uvloop's; unset, asyncio as it comes.
ASYNCIO_FLAVOUR = os.environ.get("VESK_PY_ASYNCIO", "")
if ASYNCIO_FLAVOUR == "python":
    sys.modules["_asyncio"] = None

import asyncio
import collections
import ctypes
import faulthandler
import gc
import signal
import subprocess
import threading
import time
import _thread

import pytest

if ASYNCIO_FLAVOUR == "uvloop":
    import uvloop
    asyncio.set_event_loop_policy(uvloop.EventLoopPolicy())
    # uvloop opens a pipe of its own, kept for the process, as its first
    # loop runs: one run here, before any test counts descriptors.
    asyncio.run(asyncio.sleep(0))

import vesk_py
from interrupting_itself import landed_late
from vesk_py import future
from vesk_py._callbacks import handles
from vesk_py._objects import LibraryObject
from vesk_py._ffi import ByteBuffer, CallStatus


# The library is built with ThreadSanitizer, whose runtime the run preloads.
UNDER_THREAD_SANITIZER = "libtsan" in os.environ.get("LD_PRELOAD", "")
# The library is built with a sanitizer (AddressSanitizer or ThreadSanitizer).
UNDER_A_SANITIZER = UNDER_THREAD_SANITIZER or "libasan" in os.environ.get("LD_PRELOAD", "")

# A sanitizer's runtime starts a thread of its own as the process starts its
# first other thread, and keeps it: one started (and ended) here makes it
# start before any test counts the system's threads.
_first_thread = threading.Thread(target=lambda: None)
_first_thread.start()
_first_thread.join()


# A test that hangs (an answer lost, a wait that never ends) ends the run
# with every thread's traceback instead of holding it up: the module polls
# nothing on a timer, so a lost wake shows as a hang. The tracebacks go to
# VESK_PY_HANG_REPORT (scripts/lib.sh prints it), which pytest's capture of
# standard error cannot swallow.
HANG_SECONDS = 900
_HANG_REPORT = open(os.environ["VESK_PY_HANG_REPORT"], "w") if os.environ.get("VESK_PY_HANG_REPORT") else None

# The test this process is in, named in VESK_PY_RUNNING_TEST.<pid> (a test
# may run pytest in a child, which writes a file of its own) from the start
# of its setup, and the file removed as the session ends: left behind, it
# names the test a process was in when something ended it without a word to
# pytest (a sanitizer's exit or abort, the hang bound), which scripts/lib.sh
# then prints. Written with the system's calls, so that it is on disk
# whatever ends the process right after.
_RUNNING_TEST = os.environ.get("VESK_PY_RUNNING_TEST")


def pytest_runtest_logstart(nodeid, location):
    if _RUNNING_TEST:
        fd = os.open(f"{_RUNNING_TEST}.{os.getpid()}", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        try:
            os.write(fd, nodeid.encode(errors="backslashreplace") + b"\n")
        finally:
            os.close(fd)


def pytest_sessionfinish(session, exitstatus):
    if _RUNNING_TEST:
        try:
            os.unlink(f"{_RUNNING_TEST}.{os.getpid()}")
        except FileNotFoundError:
            pass


# A sanitizer writes its reports to files named VESK_PY_SANITIZER_LOGS, then
# the sanitizer's name and the pid of the process it reports on
# (scripts/lib.sh sets its log_path so). A report that appears during a
# test, written by this process or by any child (started or forked, whether
# or not the test looks at how the child ended), fails the test; each such
# report's file name and the test go on a line of VESK_PY_REPORTS_SEEN,
# which scripts/lib.sh prints beside the report. Looked for once the test
# and its fixtures are torn down: a child that a fixture started has ended
# by then.
_SANITIZER_LOGS = os.environ.get("VESK_PY_SANITIZER_LOGS")
_REPORTS_SEEN = os.environ.get("VESK_PY_REPORTS_SEEN")
_reports_known = set()


def _sanitizer_reports():
    """The file names of the reports written so far (a file is made as its
    report begins)."""
    directory, prefix = os.path.split(_SANITIZER_LOGS)
    found = set()
    for name in os.listdir(directory):
        if name.startswith(prefix):
            try:
                if os.path.getsize(os.path.join(directory, name)):
                    found.add(name)
            except FileNotFoundError:
                pass
    return found


def pytest_sessionstart(session):
    # A pytest that a test runs leaves the reports there before it to the
    # pytest that runs the test.
    if _SANITIZER_LOGS:
        _reports_known.update(_sanitizer_reports())


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    made = yield
    if call.when != "teardown" or not _SANITIZER_LOGS:
        return
    new = sorted(_sanitizer_reports() - _reports_known)
    if not new:
        return
    _reports_known.update(new)
    if _REPORTS_SEEN:
        fd = os.open(_REPORTS_SEEN, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
        try:
            os.write(fd, "".join(f"{name} {item.nodeid}\n" for name in new).encode(errors="backslashreplace"))
        finally:
            os.close(fd)
    report = made.get_result()
    found = "\n".join(f"a sanitizer's report appeared during this test: {name}, of process {name.rsplit('.', 1)[-1]}"
                      for name in new)
    found += f"\n(in {os.path.dirname(_SANITIZER_LOGS)}; scripts/lib.sh prints it after the run)"
    report.longrepr = f"{report.longrepr}\n\n{found}" if report.failed else found
    report.outcome = "failed"


def descriptors():
    """The number of this process's open file descriptors."""
    return len(os.listdir("/proc/self/fd" if os.path.isdir("/proc/self/fd") else "/dev/fd"))


def live_event_loops():
    return sum(1 for obj in gc.get_objects() if isinstance(obj, asyncio.AbstractEventLoop))


# What a loop reports as it drops a task still pending: expected where a test
# closes or drops a loop with a call's task waiting, and nothing else is.
DROPPED_PENDING = "Task was destroyed but it is pending! None"


def kept_reports(loop, reports=None):
    """Has `loop` keep what it reports (an exception in a callback, a task
    stepped twice, a pending task dropped) in `reports` (a new list unless
    given), which it returns, as text: the report itself would keep the task
    it names, and so the loop, alive."""
    reports = [] if reports is None else reports
    loop.set_exception_handler(
        lambda loop, context: reports.append(f"{context.get('message')} {context.get('exception')!r}"))
    return reports


def answer_threads():
    """The threads running the module's answer thread's loop."""
    def serving(frame):
        while frame is not None:
            if frame.f_code is future._AnswerThread._serve.__code__:
                return True
            frame = frame.f_back
        return False
    return sum(1 for frame in sys._current_frames().values() if serving(frame))


def python_threads():
    """The threads started through _thread, those of threading included:
    threading.active_count() misses those started with
    _thread.start_new_thread (as the module starts its answer thread)."""
    count = getattr(_thread, "_count", None)
    return count() if count is not None else threading.active_count() - 1


def os_threads():
    """The process's threads as the system lists them, the library's native
    workers included (an agent's worker runs until the last reference of
    the agent is freed); None where the system lists none."""
    try:
        return len(os.listdir("/proc/self/task"))
    except OSError:
        return None


def _live_counts_export():
    """The library's ffi_vesk_py_live_counts, declared here: it is outside
    the contract, and the module neither declares nor needs it. None for a
    library without it (its buffers and futures are then not counted)."""
    try:
        export = vesk_py._lib.ffi_vesk_py_live_counts
    except AttributeError:
        return None
    export.restype, export.argtypes = None, [ctypes.POINTER(ctypes.c_int64)] * 2
    return export


_LIVE_COUNTS = _live_counts_export()


def library_live_counts():
    """(buffers, futures) alive in the library; (None, None) if it does not
    count them."""
    if _LIVE_COUNTS is None:
        return None, None
    buffers, futures = ctypes.c_int64(), ctypes.c_int64()
    _LIVE_COUNTS(ctypes.byref(buffers), ctypes.byref(futures))
    return buffers.value, futures.value


def _heap():
    """From one pass over the collector's objects: the event loops alive,
    the library objects still open by type name, and the references of
    library objects the module still owns (an object collected unclosed
    owns none once the answer thread has freed its reference)."""
    loops, owned = 0, 0
    open_objects = collections.Counter()
    for obj in gc.get_objects():
        if isinstance(obj, asyncio.AbstractEventLoop):
            loops += 1
        elif type(obj) is future.Reference and obj.owned:
            owned += 1
        elif isinstance(obj, LibraryObject) and obj._reference is not None and obj._reference.owned:
            open_objects[type(obj).__name__] += 1
    return loops, dict(open_objects), owned


def borrowed():
    """What the module and the library hold: it must come back to where it
    was before a test once the test is done and the workers have settled.
    The answer thread, which runs for the rest of the process once a call
    started it, is not counted among the threads."""
    gc.collect()
    buffers, futures = library_live_counts()
    loops, open_objects, owned = _heap()
    answering = answer_threads()
    native = os_threads()
    return {"descriptors": descriptors(), "event loops": loops,
            "python threads": python_threads() - answering,
            "os threads": None if native is None else native - answering,
            "open library objects": open_objects, "library references owned": owned,
            "handler handles": len(handles), "library buffers": buffers, "library futures": futures,
            "calls counted": len(future.running_calls)}


@pytest.fixture(autouse=True)
def gives_back_what_it_borrowed():
    """Every test: descriptors, event loops, threads (Python's and the
    library's native workers), open library objects and their references,
    lent handlers and the library's buffers and futures are back where they
    were once the test is done (and what it left to the workers and the
    answer thread has ended); at most one answer thread ever runs; a hang
    fails the test; and so does a SIGINT that the test sent itself and that
    landed after the block that expected it (interrupting_itself), after
    which the SIGINT handler is put back as it was."""
    ctrl_c = signal.getsignal(signal.SIGINT)
    before = borrowed()
    # The hang bound's watchdog is a thread of its own: started after the
    # count before the test, and stopped before the count after it.
    faulthandler.dump_traceback_later(HANG_SECONDS, exit=True, file=_HANG_REPORT or sys.stderr)
    # What was there before the test is left out of the collector's passes
    # during it: the tests that collect after every step then pay only for
    # what they made.
    gc.freeze()
    yield
    gc.unfreeze()
    faulthandler.cancel_dump_traceback_later()
    give_up = time.monotonic() + 60
    while (after := borrowed()) != before and time.monotonic() < give_up:
        time.sleep(0.01)
    late = landed_late()
    if signal.getsignal(signal.SIGINT) is not ctrl_c:
        signal.signal(signal.SIGINT, ctrl_c)
    assert late == [], f"a SIGINT that the test sent itself landed after the block that expected it, at {late}"
    assert after == before, {name: (before[name], after[name]) for name in before if before[name] != after[name]}
    assert answer_threads() <= 1


def start_ignoring_ctrl_c(args, **options):
    """subprocess.Popen(args, **options), the child starting with SIGINT
    ignored, as every child of a run started in the background or under
    nohup does: a child script that needs Ctrl-C must set its handler
    itself, whatever the run was started with."""
    previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        return subprocess.Popen(args, **options)
    finally:
        signal.signal(signal.SIGINT, previous)


def outcome(process, timeout=120):
    """(exit status, standard output, standard error) of a child started
    with text pipes; one that hangs is killed after `timeout` seconds (a
    bound on a hang)."""
    try:
        out, err = process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        out, err = process.communicate()
    return process.returncode, out, err


@pytest.fixture
def lib():
    return vesk_py._lib


@pytest.fixture
def buffers():
    return vesk_py.buffers


@pytest.fixture
def home(tmp_path):
    """A workspace home of its own for each test."""
    return str(tmp_path)


def address(buffer):
    return ctypes.cast(buffer.data, ctypes.c_void_p).value or 0


def raw_call(fn, *args):
    """Calls an export with a fresh status; returns (result, code, message)."""
    status = CallStatus()
    result = fn(*args, ctypes.byref(status))
    message = vesk_py.buffers.take(status.error_buf).decode() if status.code else ""
    return result, status.code, message


def null_buffer(capacity=0, length=0):
    return ByteBuffer(capacity, length, None)


def run(coroutine):
    return asyncio.run(coroutine)


def eventually(condition, what="condition"):
    """Workers end on their own threads after their object is gone, so what
    they give back arrives a little later; this bounds a hang, not speed."""
    give_up = time.monotonic() + 30
    while not condition():
        assert time.monotonic() < give_up, f"timed out waiting for {what}"
        time.sleep(0.002)


def given_back(*objects):
    """True once the library holds no handle of any of the objects."""
    return not any(handles.holds(o) for o in objects)
