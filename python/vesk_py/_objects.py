"""What the host objects of the library share on the Python side: the
reference (handle) each owns, its clone for every call, its release, copies,
use as a context manager, and closing at exit."""

import atexit
import copy
import sys
import threading
import time
import weakref
from typing import Sequence

from . import codec
from ._callbacks import handles
from .future import running_calls, wait_async

# Objects not closed yet. At exit they are closed, and the exit waits (for a
# bounded time) until the workers have given every handler back: a worker
# thread that calls into Python while the interpreter shuts down is stopped
# by the interpreter in the middle of the library's code. A wait that runs
# out with calls still running says so on standard error: their turns are
# lost.
_open_objects = weakref.WeakSet()
_EXIT_WAIT_SECONDS = 5.0


@atexit.register
def _close_objects_at_exit():
    for obj in list(_open_objects):
        obj.close()
    give_up = time.monotonic() + _EXIT_WAIT_SECONDS
    while len(handles):
        if time.monotonic() >= give_up:
            _report_lost_turns(len(running_calls), _EXIT_WAIT_SECONDS)
            return
        time.sleep(0.001)


def _report_lost_turns(calls, seconds):
    """The one line that tells how many calls the exit leaves running after
    waiting `seconds`. Nothing when none is: the handlers are then held by
    work that this module did not start (futures a host polls by hand)."""
    if calls == 0:
        return
    if float(seconds).is_integer():
        seconds = int(seconds)
    if calls == 1:
        line = f"vesk_py: 1 call was still running at exit after waiting {seconds} seconds; its turn is lost"
    else:
        line = (f"vesk_py: {calls} calls were still running at exit after waiting {seconds} seconds; "
                f"their turns are lost")
    try:
        sys.stderr.write(line + "\n")
        sys.stderr.flush()
    except Exception:  # no usable standard error (None or closed)
        pass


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
    handle is read, cloned and cleared only under the object's lock, so a
    call either gets a reference of its own or finds the object closed, and
    the object's reference is freed exactly once."""

    _NAME = "object"
    _CLONE = ""
    _FREE = ""
    _handle = None
    _lock = None  # set by _adopt; None on an object whose construction failed
    _OWN_ATTRIBUTES = ("_lib", "_buffers", "_handle", "_lock")

    def _adopt(self, handle: int) -> None:
        from . import _lib, buffers  # late: the package module loads the library
        self._lib = _lib
        self._buffers = buffers
        self._lock = threading.Lock()
        self._handle = handle
        _open_objects.add(self)

    def _clone(self) -> int:
        """A new reference for one method call (each call consumes one)."""
        with self._lock:
            if self._handle is None:
                raise ValueError(f"the {self._NAME} is closed")
            # Under the lock: a close on another thread cannot free the
            # object between reading the handle and cloning it.
            return self._buffers.call(getattr(self._lib, self._CLONE), self._handle)

    def _free(self, handle: int) -> None:
        """Gives back one reference of this kind of object."""
        self._buffers.call(getattr(self._lib, self._FREE), handle)

    async def _buffer_call(self, export: str, texts: Sequence[bytes], handler=None) -> bytes:
        """Calls the method export `export` with a new reference, `texts` as
        buffers and `handler`, unless None, lent last; awaits its buffer
        reply. Check every argument before: once passed, each belongs to the
        library, also when the call fails."""
        from . import futures
        args = [self._clone()] + [self._buffers.from_bytes(t) for t in texts]
        if handler is not None:
            args.append(handles.lend(handler))
        future = getattr(self._lib, export)(*args)
        return await wait_async(futures["buffer"], future)

    def close(self) -> None:
        """Releases this object's reference; calls still pending finish.
        Closing again does nothing."""
        if self._lock is None:
            return  # its construction failed: it never owned a reference
        with self._lock:
            handle, self._handle = self._handle, None
        _open_objects.discard(self)
        if handle is not None:
            self._free(handle)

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
        new._adopt(self._clone())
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

    def __del__(self):
        try:
            self.close()
        except Exception:
            pass
