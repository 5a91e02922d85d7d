"""What the host objects of the library share on the Python side: the
reference (handle) each owns, its clone for every call, its release, use as
a context manager, and closing at exit."""

import atexit
import time
import weakref
from typing import Sequence

from . import codec
from ._callbacks import handles
from .future import wait_async

# Objects not closed yet. At exit they are closed, and the exit waits (for a
# bounded time) until the workers have given every handler back: a worker
# thread that calls into Python while the interpreter shuts down is stopped
# by the interpreter in the middle of the library's code.
_open_objects = weakref.WeakSet()
_EXIT_WAIT_SECONDS = 5.0


@atexit.register
def _close_objects_at_exit():
    for obj in list(_open_objects):
        obj.close()
    give_up = time.monotonic() + _EXIT_WAIT_SECONDS
    while len(handles) and time.monotonic() < give_up:
        time.sleep(0.001)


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


def optional_text_arg(value, what) -> bytes:
    """None or a str argument in its serialised optional form; TypeError for
    anything else."""
    if value is not None:
        text_arg(value, what)
    return codec.lower_optional_string(value)


class LibraryObject:
    """Owns one reference to a library object. Subclasses name the object's
    clone and free exports and what the object is called."""

    _NAME = "object"
    _CLONE = ""
    _FREE = ""
    _handle = None

    def _adopt(self, handle: int) -> None:
        from . import _lib, buffers  # late: the package module loads the library
        self._lib = _lib
        self._buffers = buffers
        self._handle = handle
        _open_objects.add(self)

    def _clone(self) -> int:
        """A new reference for one method call (each call consumes one)."""
        if self._handle is None:
            raise ValueError(f"the {self._NAME} is closed")
        return self._buffers.call(getattr(self._lib, self._CLONE), self._handle)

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
        """Releases this object's reference; calls still pending finish."""
        handle, self._handle = self._handle, None
        _open_objects.discard(self)
        if handle is not None:
            self._buffers.call(getattr(self._lib, self._FREE), handle)

    def __enter__(self):
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def __del__(self):
        try:
            self.close()
        except Exception:
            pass
