"""What the host objects of the library share on the Python side: the
reference (handle) each owns, its clone for every call, its release, copies,
use as a context manager, and closing at exit."""

import atexit
import copy
import ctypes
import functools
import os
import sys
import time
from typing import Sequence

from . import codec
from ._callbacks import handles, write_exit_report
from ._ffi import CallStatus, take
from .future import (Reference, ThisProcess, _answers, _Arguments, _Call, finish_async, guard, guarded,
                     hand_over_stranded_calls, running_calls, unguard)

# At exit the objects still open are closed, and the exit waits (for a
# bounded time) until the workers have given every handler back: a worker
# thread that calls into Python while the interpreter shuts down is stopped
# by the interpreter in the middle of the library's code. A wait that runs
# out, or that an interrupt ends, with calls still running says so on
# standard error: the exit goes on without their answers. Objects a forked
# child inherited belong to the parent's library: the child's exit leaves
# them alone.
#
# The wait decides nothing about the workers' calls into Python: the library
# asks the interpreter itself before each (see set_host_gate), so code that
# runs after this hook (exit hooks registered before this module was
# imported) still has its calls carried out and answered.
_EXIT_WAIT_SECONDS = 5.0
_exit = []  # filled once the exit began in this process


def _exit_anew():
    del _exit[:]  # a forked child exits on its own


os.register_at_fork(after_in_child=_exit_anew)


def set_host_gate(lib):
    """Hands the library the interpreter's own "is finalising" flag, which
    turns once every exit hook has run and stays so: from then on a call
    from another thread into the interpreter would crash the process, so a
    worker that comes to a call into Python (a handler, a handler's release,
    a future's wake) stops inside the library until the process ends, and a
    call that this interpreter's own code still polls is answered at once
    with an error. Nothing for a library built without the export, or an
    interpreter without the flag."""
    export = getattr(lib, "ffi_vesk_py_set_host_gate", None)
    finalizing = getattr(ctypes.pythonapi, "Py_IsFinalizing", None) or getattr(
        ctypes.pythonapi, "_Py_IsFinalizing", None)  # public from 3.13
    if export is not None and finalizing is not None:
        export(ctypes.cast(finalizing, ctypes.c_void_p))


def _exit_steps():
    """The exit's wait, once a process. A generator started ahead, which the
    exit resumes inside its first `try`: an interrupt (Ctrl-C's
    KeyboardInterrupt, or a SystemExit that a signal handler raises) is
    caught wherever it lands, even one already pending as the exit comes to
    this hook, which a function's first line would raise out of the hook.
    Either ends the wait at once, without a traceback. The handler clauses
    only assign, so that a second interrupt meets no point where the
    interpreter raises it outside a `try`."""
    began = None
    cut = False
    try:
        yield
        if _exit:
            return
        began = time.monotonic()
        _exit.append(began)
        for record in guarded():
            if type(record) is Reference:
                record.release()  # an object still open
            elif type(record) is _Call:
                _answers.give_up(record)  # a future handed to wait_async whose coroutine never ran
        hand_over_stranded_calls(at_exit=True)
        while len(handles):
            if time.monotonic() - began >= _EXIT_WAIT_SECONDS:
                break
            time.sleep(0.001)
        else:
            return  # every handler given back in time
    except (KeyboardInterrupt, SystemExit):
        cut = True
    try:
        if began is None:  # cut before the wait began: as the exit came to this hook
            if _exit:
                return
            began = time.monotonic()
            _exit.append(began)
        _report_lost_turns(len(running_calls),
                           round(time.monotonic() - began, 1) if cut else _EXIT_WAIT_SECONDS)
    except (KeyboardInterrupt, SystemExit):
        pass


def _close_objects_at_exit():
    """The exit's wait, as a child that multiprocessing started by fork or
    forkserver (which it ends with os._exit, running no exit hook) runs it:
    as one of its own finalisers."""
    steps = _exit_steps()
    next(steps)
    next(steps, None)


# The exit hook: `next` resumes the wait, so no line of this module's runs
# before the wait's `try`.
_the_exit = _exit_steps()
next(_the_exit)
atexit.register(next, _the_exit, None)


class _MultiprocessingExit:
    """Has a multiprocessing child run the exit's wait as one of its own
    finalisers. multiprocessing clears a child's finalisers as it starts and
    then runs its after-fork callbacks, where this registers the wait; a
    child that imports this module only later (its target imports it)
    registers the wait as it imports it."""

    registered = False

    @classmethod
    def register(cls):
        util = sys.modules.get("multiprocessing.util")
        if util is not None and not cls.registered:
            util.register_after_fork(cls, cls._arm)
            cls.registered = True  # inherited by a forked child, as is the registration

    @staticmethod
    def _arm(_=None):
        sys.modules["multiprocessing.util"].Finalize(None, _close_objects_at_exit, exitpriority=0)

    @classmethod
    def arm_in_a_child(cls):
        """As the module is imported: arms the wait now in a multiprocessing
        child, whose after-fork callbacks have run (a child that ends with
        sys.exit runs the wait at exit instead, once)."""
        process = sys.modules.get("multiprocessing.process")
        if "multiprocessing.util" in sys.modules and process is not None and process.parent_process() is not None:
            cls._arm()


# In a process that imported multiprocessing first (a spawned or forkserver
# child imports this module as it unpickles its target), and in any forked
# child of one that imported it later.
_MultiprocessingExit.register()
_MultiprocessingExit.arm_in_a_child()
os.register_at_fork(after_in_child=_MultiprocessingExit.register)


def _report_lost_turns(calls, seconds):
    """The one line that tells how many calls the exit leaves running after
    waiting `seconds`. Nothing when none is: the handlers are then held by
    work that this module did not start (futures a host polls by hand)."""
    if calls == 0:
        return
    seconds = f"{seconds:g}"
    if calls == 1:
        line = (f"vesk_py: 1 call was still running at exit after waiting {seconds} seconds; "
                f"the exit goes on without its answer")
    else:
        line = (f"vesk_py: {calls} calls were still running at exit after waiting {seconds} seconds; "
                f"the exit goes on without their answers")
    write_exit_report(line + "\n")


def text_arg(value, what) -> bytes:
    """A str argument as UTF-8; TypeError for anything else."""
    if not isinstance(value, str):
        raise TypeError(f"{what} must be str, not {type(value).__name__}")
    return value.encode("utf-8")


def instance_arg(obj, cls):
    """`obj` itself when it is a `cls`; TypeError for anything else."""
    if not isinstance(obj, cls):
        raise TypeError(f"expected a {cls.__name__}, not {type(obj).__name__}")
    return obj


def list_arg(values, what, item_type) -> list:
    """A sequence argument as a list whose items are all `item_type`;
    TypeError naming the argument for anything else. A str or bytes is
    refused, not taken item by item."""
    if isinstance(values, (str, bytes, bytearray, memoryview)):
        raise TypeError(f"{what} must be a sequence of {item_type.__name__}, not {type(values).__name__}")
    try:
        items = list(values)
    except TypeError:
        raise TypeError(f"{what} must be a sequence of {item_type.__name__}, "
                        f"not {type(values).__name__}") from None
    for index, item in enumerate(items):
        if not isinstance(item, item_type):
            raise TypeError(f"{what}[{index}] must be {item_type.__name__}, not {type(item).__name__}")
    return items


def optional_text_arg(value, what) -> bytes:
    """None or a str argument in its serialised optional form; TypeError for
    anything else."""
    if value is not None:
        text_arg(value, what)
    return codec.lower_optional_string(value)


class LibraryObject:
    """Owns one reference to a library object. Subclasses name the object's
    clone and free exports and what the object is called.

    Any number of threads may call one object, and close it, at once: the
    handle is read, cloned and taken out only under the object's lock, so a
    call either gets a reference of its own or finds the object closed, and
    the object's reference is freed exactly once: by close(), by the exit,
    or, for an object dropped unclosed, by the answer thread once the
    object is collected (a weakref's callback, no finaliser of Python
    code)."""

    _NAME = "object"
    _CLONE = ""
    _FREE = ""
    _reference = None  # set by _adopt; None on an object whose construction failed
    _OWN_ATTRIBUTES = ("_lib", "_buffers", "_reference", "_guard", "_process")

    def _adopt(self, owned: list) -> None:
        """Takes over the reference of the library's object in `owned`, the
        list that received it, which the record it came with shares until
        this object reaches its caller (see _Arguments)."""
        from . import _lib, buffers  # late: the package module loads the library
        self._lib = _lib
        self._buffers = buffers
        self._process = ThisProcess.current
        self._reference = Reference(owned, getattr(_lib, self._FREE))
        self._guard = guard(self, self._reference)

    def _record(self) -> _Arguments:
        """A record for an export given references of this kind of object."""
        return _Arguments(self._lib, getattr(self._lib, self._FREE))

    def _check_process(self) -> None:
        """Checked before the object's lock, which a thread of the parent may
        have held at a fork, and before a record of a call is made."""
        if self._process is not ThisProcess.current:
            raise RuntimeError(f"the {self._NAME} was made before this process was forked; "
                               f"it works only in the process that made it: make it in the process "
                               f"that uses it, after the fork (in a pre-fork server or a process pool, "
                               f"in each worker)")

    def _take_reference(self, record: list) -> None:
        """Appends a new reference for one method call (each call consumes
        one) to `record`, in the step that makes it."""
        self._check_process()
        reference = self._reference
        with reference.lock:
            if not reference.owned:
                raise ValueError(f"the {self._NAME} is closed")
            # Under the lock: a close on another thread cannot free the
            # object between reading the handle and cloning it.
            take(record, getattr(self._lib, self._CLONE), reference.owned[0], None)

    def _clone(self) -> int:
        """A new reference for one method call, for the caller to pass."""
        record = []
        self._take_reference(record)
        return record[0]

    def _export(self, record: _Arguments, export: str, texts: Sequence[bytes], handler, *extra):
        """Takes into `record` a new reference, `texts` as buffers and
        `handler` (unless None) lent, and calls the method export `export`
        with them and `extra`."""
        self._take_reference(record.references)
        for text in texts:
            self._buffers.take_into(record.arguments, text)
        if handler is not None:
            record.lent.append(handles.lend(handler))
        record.export(getattr(self._lib, export), *record.references, *record.arguments, *record.lent, *extra)

    def _call(self, export: str, texts: Sequence[bytes] = (), handler=None) -> None:
        """Calls a method export that answers at once (a status last), as
        _export; raises on failure. Interrupted at any point, what it had
        taken and not passed is given back by the answer thread."""
        self._check_process()
        record, status = self._record(), CallStatus()
        try:
            self._export(record, export, texts, handler, ctypes.byref(status))
        except BaseException:
            _answers.give_up(record)
            raise
        self._buffers.check(status)

    async def _buffer_call(self, export: str, texts: Sequence[bytes], handler=None) -> bytes:
        """Calls the method export `export` as _export and awaits its buffer
        reply. Check every argument before: once passed, each belongs to
        the library, also when the call fails.

        The call's record owns everything from the first thing taken for
        it: interrupted or cancelled at any point, the call is handed to the
        answer thread, which gives back what never reached the library, or
        lets the worker carry the call out and frees its future."""
        from . import futures
        self._check_process()
        call = _Call(futures["buffer"], release_reference=getattr(self._lib, self._FREE))
        try:
            self._export(call, export, texts, handler)
            return await finish_async(call, functools.partial(self._call_text, export))
        except BaseException:
            _answers.give_up(call)
            raise

    def _call_text(self, export: str) -> str:
        """The call of the method export `export` as a caller writes it, such
        as "agent.run(...)", for the texts of errors."""
        prefix = self._CLONE.replace("_fn_clone_", "_fn_method_") + "_"
        return f"{self._NAME.split()[-1]}.{export.removeprefix(prefix)}(...)"

    def close(self) -> None:
        """Releases this object's reference; calls still pending finish.
        Closing again does nothing. Calls whose event loop was closed while
        they waited are handed to the answer thread here, so that the
        object's worker, once it has answered them, is let go."""
        if self._reference is None:
            return  # its construction failed: it never owned a reference
        if self._process is not ThisProcess.current:
            return  # the parent's reference: its library frees it, not a forked child
        status = CallStatus()
        released = self._reference.release(ctypes.byref(status))
        unguard(self._guard)
        hand_over_stranded_calls()
        if released:
            self._buffers.check(status)

    def _copy(self, copy_value, memo=None):
        """A new object of this type with its own reference (cloned last, so
        nothing can fail once it is taken) and the other attributes passed
        through `copy_value`."""
        new = object.__new__(type(self))
        if memo is not None:
            memo[id(self)] = new
        for name, value in self.__dict__.items():
            if name not in self._OWN_ATTRIBUTES:
                new.__dict__[name] = copy_value(value)
        self._check_process()
        record = self._record()
        try:
            self._take_reference(record.references)
            new._adopt(record.references)
        except BaseException:
            _answers.give_up(record)
            raise
        return new

    def __copy__(self):
        return self._copy(lambda value: value)

    def __deepcopy__(self, memo):
        # The library's object is never duplicated: a deep copy, like a
        # copy, is a new reference to the same agent or runtime, and only
        # the other attributes are copied deeply.
        return self._copy(lambda value: copy.deepcopy(value, memo), memo)

    def __enter__(self):
        return self

    def __exit__(self, *exc) -> None:
        self.close()
