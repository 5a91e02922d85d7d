"""The five callback tables and the table of lent handler objects.

A handler object crosses to the library as a handle that stands for one
reference. `handles` keeps the object alive from the moment it is lent until
the library gives the handle back through the table's free slot; nothing
else keeps it. The C callbacks and the tables live for the whole process,
past the interpreter's finalisation: the library keeps pointers to them.

Every method callback frees its argument buffers, calls the object and
stores the result in a library buffer. An exception has its traceback
printed on standard error and becomes status code 2 with the exception's
text, which ends the calling agent's worker.

For each call from a thread that Python did not start, ctypes makes a
Python thread state and destroys it on return, mapping and unmapping its
frame stack each time (page faults, and an unmapping that interrupts the
process's other CPUs). A worker calls back several times a turn, so a method
callback keeps its thread's state for the next call, and the free callback
lets it go: a worker gives its handlers back on its own thread as it ends,
so no thread state outlives its thread.
"""

import ctypes
import io
import itertools
import os
import sys
import traceback
from ctypes import POINTER, CFUNCTYPE, Structure, c_uint8, c_uint32, c_uint64, c_void_p

from . import codec
from ._ffi import ByteBuffer, CallStatus


def _unpatched(module, name):
    """`module.name` as the interpreter made it. gevent's monkey-patching
    replaces the thread, lock and queue primitives with ones that switch
    greenlets on the one thread they share; the module's own thread, its
    locks and its queues must be the interpreter's, whether the process is
    patched before the module is imported (gevent keeps the originals) or
    after (they are taken here, at import)."""
    monkey = sys.modules.get("gevent.monkey")
    if monkey is not None:
        return monkey.get_original(module, name)
    return getattr(__import__(module), name)


start_new_thread = _unpatched("_thread", "start_new_thread")
allocate_lock = _unpatched("_thread", "allocate_lock")
SimpleQueue = _unpatched("queue", "SimpleQueue")
_thread_local = _unpatched("_thread", "_local")


class HandleTable:
    """Handle -> object for every handler object the library holds.

    Each operation is one step of a dict, which the interpreter makes
    atomic, so the table needs no lock (one that a thread of the parent
    held at a fork would stay held in the child). `lend` stores the object
    as its last step and returns with no point between where an interrupt
    could land, so `x = handles.lend(obj)` leaves the handle either not lent
    or lent and in `x`."""

    def __init__(self):
        self._objects = {}
        self._next = itertools.count(1)
        self.unknown_releases = 0  # handles given back that were not lent

    def lend(self, obj) -> int:
        handle = next(self._next)
        self._objects[handle] = obj
        return handle

    def get(self, handle: int):
        return self._objects[handle]

    def release(self, handle: int) -> None:
        """The library gives `handle` back."""
        if self._objects.pop(handle, None) is None:
            self.unknown_releases += 1

    @property
    def take_back(self):
        """The C function that takes back a handle lent for an export that
        never ran (and so perhaps never stored): `take_back(handle, None)`,
        the table's dict's own pop, which runs no Python code."""
        return self._objects.pop

    def forget_all(self) -> None:
        """In a forked child: the handles the parent's library objects hold
        are never given back there."""
        self._objects = {}

    def holds(self, obj) -> bool:
        """Whether the library holds at least one handle of `obj`."""
        return any(held is obj for held in list(self._objects.values()))

    def __len__(self):
        return len(self._objects)


handles = HandleTable()
os.register_at_fork(after_in_child=handles.forget_all)

_report_lock = allocate_lock()


def write_report(text):
    """Writes `text` on standard error in one piece: reports written at the
    same moment from several threads never interleave."""
    try:
        with _report_lock:
            sys.stderr.write(text)
            sys.stderr.flush()
    except Exception:  # no usable standard error (None or closed, or the interpreter is ending)
        pass


def write_exit_report(text):
    """Writes the exit's `text` where it is read even when sys.stderr has
    been replaced (a notebook kernel's stream, whose reader may be gone by
    then): on sys.stderr, and on the process's own standard error as well,
    unless sys.stderr is a plain file object that writes there itself. The
    process's own is the descriptor that sys.stderr names, as a kernel's
    stream names the standard error it took over, else descriptor 2."""
    stream = sys.stderr
    write_report(text)
    try:
        fd = stream.fileno()
    except Exception:  # none, or not a file: its output goes elsewhere
        fd = 2
    else:
        if isinstance(stream, (io.TextIOWrapper, io.BufferedWriter, io.FileIO)):
            return  # it wrote to the descriptor itself
    try:
        os.write(fd, text.encode("utf-8", errors="replace"))
    except OSError:  # no standard error at all
        pass


def _new_report_lock():
    global _report_lock
    _report_lock = allocate_lock()  # one that a parent's thread held at the fork stays held


os.register_at_fork(after_in_child=_new_report_lock)


class _KeptThreadState(_thread_local):
    """While `hold` is set, the calling thread's Python state carries one
    hold (PyGILState_Ensure) besides the one ctypes takes for each call, so
    it outlives the call. Thread-local: each thread's `hold` is kept in that
    thread's own state."""

    hold = None


_kept = _KeptThreadState()
_pythonapi = getattr(ctypes, "pythonapi", None)  # absent outside CPython: nothing is kept
if _pythonapi is not None:
    _pythonapi.PyGILState_Ensure.restype = ctypes.c_int
    _pythonapi.PyGILState_Ensure.argtypes = []
    _pythonapi.PyGILState_Release.restype = None
    _pythonapi.PyGILState_Release.argtypes = [ctypes.c_int]
    _pythonapi.Py_IncRef.restype = None
    _pythonapi.Py_IncRef.argtypes = [ctypes.py_object]


def keep_for_the_process(obj):
    """`obj` with one reference that is never given back, so that it
    outlives the interpreter's finalisation, which clears the modules'
    globals while worker threads may still be running. For what the library
    keeps pointers to (callback tables, C callbacks): a worker that calls
    through one during finalisation must reach the interpreter, which stops
    the thread, rather than freed memory."""
    if _pythonapi is not None:
        _pythonapi.Py_IncRef(obj)
    return obj


def _keep_thread_state():
    if _kept.hold is None and _pythonapi is not None:
        _kept.hold = _pythonapi.PyGILState_Ensure()


def _let_thread_state_go():
    hold, _kept.hold = _kept.hold, None
    if hold is not None:
        _pythonapi.PyGILState_Release(hold)  # the state ends when the callback returns


_FREE = CFUNCTYPE(None, c_uint64)
_OUT = POINTER(ByteBuffer)
_SCRATCH = POINTER(c_uint8)
_STATUS = POINTER(CallStatus)
_B = ByteBuffer

_LLM_COMPLETE = CFUNCTYPE(None, c_uint64, _B, _B, _B, _OUT, _STATUS)
_TOOL_EXECUTE = CFUNCTYPE(None, c_uint64, _B, _B, _B, _B, _B, _OUT, _STATUS)
_MEMORY_RECORD = CFUNCTYPE(None, c_uint64, _B, _B, _B, _B, _SCRATCH, _STATUS)
_MEMORY_RECALL = CFUNCTYPE(None, c_uint64, _B, _B, _B, c_uint32, _OUT, _STATUS)
_MEMORY_SESSION = CFUNCTYPE(None, c_uint64, _B, _B, _SCRATCH, _STATUS)
_STEP_ON_STEP = CFUNCTYPE(None, c_uint64, _B, _SCRATCH, _STATUS)
_LOOP_RUN = CFUNCTYPE(None, c_uint64, _B, _OUT, _STATUS)


class LlmVTable(Structure):
    _fields_ = [("free", _FREE), ("reserved", c_void_p), ("complete", _LLM_COMPLETE)]


class ToolVTable(Structure):
    _fields_ = [("free", _FREE), ("reserved", c_void_p), ("execute", _TOOL_EXECUTE)]


class MemoryVTable(Structure):
    _fields_ = [("free", _FREE), ("reserved", c_void_p), ("record", _MEMORY_RECORD),
                ("recall", _MEMORY_RECALL), ("flush", _MEMORY_SESSION), ("consolidate", _MEMORY_SESSION)]


class StepVTable(Structure):
    _fields_ = [("free", _FREE), ("reserved", c_void_p), ("on_step", _STEP_ON_STEP)]


class LoopVTable(Structure):
    _fields_ = [("free", _FREE), ("reserved", c_void_p), ("run", _LOOP_RUN)]


def _decode(*data):
    return [d.decode("utf-8", errors="replace") for d in data]


def _print_failure(method, error):
    """The traceback of a handler's exception on standard error, as an
    uncaught exception's is printed (the library gets only its text), with
    its line in one piece."""
    try:
        text = "".join(traceback.format_exception(type(error), error, error.__traceback__))
    except Exception:  # the interpreter is ending
        text = ""
    write_report(f"vesk_py: exception in handler method {method}:\n{text}")


def _fail(buffers, status, error):
    text = str(error) or type(error).__name__
    try:
        status[0].error_buf = buffers.from_str(text)
    except Exception:  # no buffer for the message: code 2 with an empty one
        pass
    status[0].code = 2


def _text_result(buffers, out, value):
    if not isinstance(value, str):
        raise TypeError(f"a handler returned {type(value).__name__}, expected str")
    out[0] = buffers.from_str(value)


def build_tables(lib, buffers):
    """Makes the five tables and registers them with the library. Returns
    what must stay alive for the process's lifetime."""

    def free(handle):
        handles.release(handle)
        _let_thread_state_go()

    def method(call):
        """Wraps `call(obj, *args)` as a callback body: the argument buffers
        are read and given back first (as bytes for `call`), then the
        object is called; any failure becomes status 2."""
        def body(handle, *args):
            _keep_thread_state()
            status = args[-1]
            try:
                taken = [buffers.take(a) if isinstance(a, ByteBuffer) else a for a in args[:-1]]
                call(handles.get(handle), *taken)
            except BaseException as error:  # every failure becomes status 2
                _print_failure(call.__name__, error)
                _fail(buffers, status, error)
        return body

    @method
    def complete(obj, model, messages, tools, out):
        _text_result(buffers, out, obj.complete(*_decode(model, messages, tools)))

    @method
    def execute(obj, name, arguments, agent_dir, workspace_dir, sessions_dir, out):
        _text_result(buffers, out, obj.execute(*_decode(name, arguments, agent_dir, workspace_dir, sessions_dir)))

    @method
    def record(obj, memory_name, session_id, user_message, assistant_reply, _out):
        obj.record(*_decode(memory_name, session_id, user_message, assistant_reply))

    @method
    def recall(obj, memory_name, session_id, query, limit, out):
        entries = obj.recall(*_decode(memory_name, session_id, query), limit)
        out[0] = buffers.from_bytes(codec.lower_memory_entry_list(entries))

    @method
    def flush(obj, memory_name, session_id, _out):
        obj.flush(*_decode(memory_name, session_id))

    @method
    def consolidate(obj, memory_name, session_id, _out):
        obj.consolidate(*_decode(memory_name, session_id))

    @method
    def on_step(obj, step, _out):
        obj.on_step(codec.lift_step(step))

    @method
    def run(obj, request, out):
        _text_result(buffers, out, obj.run(*_decode(request)))

    free_fn = _FREE(free)
    tables = {
        "veskllmhandler": LlmVTable(free_fn, None, _LLM_COMPLETE(complete)),
        "vesktoolhandler": ToolVTable(free_fn, None, _TOOL_EXECUTE(execute)),
        "veskmemoryhandler": MemoryVTable(free_fn, None, _MEMORY_RECORD(record), _MEMORY_RECALL(recall),
                                          _MEMORY_SESSION(flush), _MEMORY_SESSION(consolidate)),
        "veskstephandler": StepVTable(free_fn, None, _STEP_ON_STEP(on_step)),
        "veskagentloophandler": LoopVTable(free_fn, None, _LOOP_RUN(run)),
    }
    for name, table in tables.items():
        getattr(lib, f"vesk_py_fn_init_callback_vtable_{name}")(ctypes.byref(table))
    return keep_for_the_process(tables)  # each table keeps its C callbacks
