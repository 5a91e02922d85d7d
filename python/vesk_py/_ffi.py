"""Loading libvesk_py.so: the C records, the declarations of the exported
functions, the contract check, buffers and call statuses."""

import ctypes
import itertools
import os
import sys
from ctypes import POINTER, Structure, c_char, c_double, c_float, c_int8, c_int16, c_int32, c_int64
from ctypes import c_uint8, c_uint16, c_uint32, c_uint64

from . import _contract


class ByteBuffer(Structure):
    # `data` points to bytes; as a char pointer a slice of it reads them at
    # once.
    _fields_ = [("capacity", c_uint64), ("len", c_uint64), ("data", POINTER(c_char))]


class HostBytes(Structure):
    _fields_ = [("len", c_int32), ("data", POINTER(c_uint8))]


_BYTE_POINTER = POINTER(c_uint8)


class CallStatus(Structure):
    _fields_ = [("code", c_int8), ("error_buf", ByteBuffer)]


# The host's continuation for a future: (callback data, poll code). The
# library passes the data back as it was given, a 64-bit value; this module
# gives the address of an object of its own and declares it as such, so the
# callback receives that object. With WRITE_CALLBACK the code arrives as a
# byte (bytes of length 1), the form os.write takes.
ANSWER_CALLBACK = ctypes.CFUNCTYPE(None, ctypes.py_object, c_int8)
WRITE_CALLBACK = ctypes.CFUNCTYPE(None, ctypes.py_object, c_char)

POLL_READY = 0
POLL_WAKE = 1

# Result types of futures: family name -> C type returned by complete.
FUTURE_RESULT_TYPES = {
    "f32": c_float, "f64": c_double,
    "i8": c_int8, "i16": c_int16, "i32": c_int32, "i64": c_int64,
    "u8": c_uint8, "u16": c_uint16, "u32": c_uint32, "u64": c_uint64,
    "buffer": ByteBuffer, "void": None,
}


class VeskError(Exception):
    """An unexpected failure inside the library (status code 2), or a status
    this module does not know; the message is the library's."""


class CallCancelledError(VeskError):
    """The call was cancelled before it produced a result (status code 3)."""

    def __init__(self, message="call was cancelled"):
        super().__init__(message)


class ContractMismatchError(ImportError):
    """The loaded library is not the one this module was written for."""


LIBRARY_NAME = "libvesk_py.dylib" if sys.platform == "darwin" else "libvesk_py.so"


def take(record, fn, *args):
    """Calls the C function `fn` with `args` and appends what it returns to
    the list `record`, in one step of C code. An interrupt is raised only as
    a Python function starts, as a call into C returns, or at the end of a
    loop's pass, so it lands before the call or after the append, never in
    between: what the library handed over always has an owner. `fn` must be
    a ctypes function (in Python, an interrupt could land inside it)."""
    record.extend(itertools.starmap(fn, (args,)))


def library_path() -> str:
    """VESK_PY_LIB when set, else the library next to this package (a build
    without sanitizers links its fresh library there)."""
    path = os.environ.get("VESK_PY_LIB")
    if path:
        return path
    return os.path.join(os.path.dirname(os.path.abspath(__file__)), LIBRARY_NAME)


def _declare(lib, name, restype, argtypes):
    fn = getattr(lib, name)
    fn.restype = restype
    fn.argtypes = argtypes
    return fn


def _declare_all(lib):
    status = POINTER(CallStatus)
    _declare(lib, "ffi_vesk_py_buffer_alloc", ByteBuffer, [c_uint64, status])
    _declare(lib, "ffi_vesk_py_buffer_from_bytes", ByteBuffer, [HostBytes, status])
    _declare(lib, "ffi_vesk_py_buffer_free", None, [ByteBuffer, status])
    _declare(lib, "ffi_vesk_py_buffer_reserve", ByteBuffer, [ByteBuffer, c_uint64, status])
    for family, result in FUTURE_RESULT_TYPES.items():
        # The callback as a plain pointer: either callback type above.
        _declare(lib, f"ffi_vesk_py_future_poll_{family}", None, [c_uint64, ctypes.c_void_p, ctypes.py_object])
        _declare(lib, f"ffi_vesk_py_future_cancel_{family}", None, [c_uint64])
        _declare(lib, f"ffi_vesk_py_future_complete_{family}", result, [c_uint64, status])
        _declare(lib, f"ffi_vesk_py_future_free_{family}", None, [c_uint64])
    _declare(lib, "ffi_vesk_py_contract_version", c_uint32, [])
    for name in _contract.expected_checksums():
        _declare(lib, name, c_uint16, [])
    _declare(lib, "vesk_py_fn_func_init_logger", None, [ByteBuffer, status])
    if hasattr(lib, "ffi_vesk_py_set_host_gate"):  # a library built before it has none
        _declare(lib, "ffi_vesk_py_set_host_gate", None, [ctypes.c_void_p])
    for name in ("veskagentloophandler", "veskllmhandler", "veskmemoryhandler", "veskstephandler",
                 "vesktoolhandler"):
        _declare(lib, f"vesk_py_fn_init_callback_vtable_{name}", None, [ctypes.c_void_p])
    agent = [ByteBuffer, ByteBuffer, ByteBuffer, c_uint32, ByteBuffer]
    constructors = {
        "new": [],
        "with_llm": [c_uint64],
        "with_memory": [ByteBuffer, c_uint64],
        "with_memory_and_llm": [ByteBuffer, c_uint64, c_uint64],
        "with_tools": [ByteBuffer, c_uint64],
        "with_tools_and_llm": [ByteBuffer, c_uint64, c_uint64],
        "with_tools_and_memory": [ByteBuffer, c_uint64, ByteBuffer, c_uint64],
        "with_tools_memory_and_llm": [ByteBuffer, c_uint64, ByteBuffer, c_uint64, c_uint64],
    }
    for variant, extra in constructors.items():
        _declare(lib, f"vesk_py_fn_constructor_veskagent_{variant}", c_uint64, agent + extra + [status])
    _declare(lib, "vesk_py_fn_clone_veskagent", c_uint64, [c_uint64, status])
    _declare(lib, "vesk_py_fn_clone_veskworkflowruntime", c_uint64, [c_uint64, status])
    _declare(lib, "vesk_py_fn_free_veskagent", None, [c_uint64, status])
    _declare(lib, "vesk_py_fn_method_veskagent_run", c_uint64, [c_uint64, ByteBuffer, ByteBuffer])
    _declare(lib, "vesk_py_fn_method_veskagent_run_with_trace", c_uint64, [c_uint64, ByteBuffer, ByteBuffer])
    _declare(lib, "vesk_py_fn_method_veskagent_run_with_events", c_uint64,
             [c_uint64, ByteBuffer, ByteBuffer, c_uint64])
    _declare(lib, "vesk_py_fn_method_veskagent_configure_workflow", None,
             [c_uint64, ByteBuffer, ByteBuffer, status])
    _declare(lib, "vesk_py_fn_method_veskagent_set_agent_loop_handler", None, [c_uint64, c_uint64, status])
    _declare(lib, "vesk_py_fn_method_veskagent_clear_agent_loop_handler", None, [c_uint64, status])
    _declare(lib, "vesk_py_fn_constructor_veskworkflowruntime_new", c_uint64,
             [ByteBuffer, ByteBuffer, ByteBuffer, ByteBuffer, status])
    _declare(lib, "vesk_py_fn_free_veskworkflowruntime", None, [c_uint64, status])
    for method in ("list_workflows_json", "list_runs_json"):
        _declare(lib, f"vesk_py_fn_method_veskworkflowruntime_{method}", c_uint64, [c_uint64])
    for method in ("inspect_json", "start_json", "resume_json"):
        _declare(lib, f"vesk_py_fn_method_veskworkflowruntime_{method}", c_uint64, [c_uint64, ByteBuffer])
    _declare(lib, "vesk_py_fn_method_veskworkflowruntime_submit_intervention_json", c_uint64,
             [c_uint64, ByteBuffer, ByteBuffer, ByteBuffer])


def _check_contract(lib, path):
    version = lib.ffi_vesk_py_contract_version()
    if version != _contract.CONTRACT_VERSION:
        raise ContractMismatchError(
            f"{path}: contract version {version}, this module expects {_contract.CONTRACT_VERSION}")
    for name, expected in _contract.expected_checksums().items():
        actual = getattr(lib, name)()
        if actual != expected:
            raise ContractMismatchError(f"{path}: {name} returned {actual}, this module expects {expected}")


def load(path=None):
    """Loads the library, declares its functions and checks the contract."""
    path = path or library_path()
    if ctypes.sizeof(ctypes.c_void_p) != 8:
        # A future's callback data is 64 bits wide and carries an object's
        # address.
        raise ImportError("vesk_py needs a 64-bit interpreter")
    try:
        lib = ctypes.CDLL(path)
        _declare_all(lib)
    except (OSError, AttributeError) as error:
        raise ImportError(f"cannot load {path}: {error}") from error
    _check_contract(lib, path)
    return lib


class Buffers:
    """Buffer and status helpers over one loaded library."""

    def __init__(self, lib):
        self.lib = lib

    def call(self, fn, *args):
        """Calls an export whose last parameter is a CallStatus and raises on
        failure."""
        status = CallStatus()
        result = fn(*args, ctypes.byref(status))
        self.check(status)
        return result

    def check(self, status):
        if status.code == 0:
            return
        self.raise_status(status.code, self.take(status.error_buf))

    @staticmethod
    def raise_status(code, message):
        """Raises the exception of a failed status `code` with the bytes of
        its error buffer."""
        if code == 3:
            raise CallCancelledError()
        text = message.decode("utf-8", errors="replace")
        if code == 2:
            raise VeskError(text)
        raise VeskError(f"unexpected status {code}: {text}")

    def alloc(self, size):
        return self.call(self.lib.ffi_vesk_py_buffer_alloc, size)

    def reserve(self, buffer, additional):
        return self.call(self.lib.ffi_vesk_py_buffer_reserve, buffer, additional)

    def free(self, buffer):
        self.call(self.lib.ffi_vesk_py_buffer_free, buffer)

    def from_bytes(self, data):
        """A new library buffer holding a copy of `data`; the library owns it
        once it is passed as an argument."""
        record = []
        self.take_into(record, data)
        return record[0]

    def take_into(self, record, data):
        """Appends to the list `record` a new library buffer holding a copy
        of `data`, in the step that makes it (see `take`)."""
        data = bytes(data)
        status = CallStatus()
        if len(data) <= 0x7FFFFFFF:
            # The library copies the lent bytes: lend those of `data` itself.
            lent = HostBytes(len(data), ctypes.cast(data, _BYTE_POINTER))
            take(record, self.lib.ffi_vesk_py_buffer_from_bytes, lent, ctypes.byref(status))
            self.check(status)
        else:
            take(record, self.lib.ffi_vesk_py_buffer_alloc, len(data), ctypes.byref(status))
            self.check(status)
            ctypes.memmove(record[-1].data, data, len(data))

    def from_str(self, text):
        return self.from_bytes(text.encode("utf-8"))

    @staticmethod
    def read(buffer):
        """The buffer's bytes, without giving the buffer back."""
        if buffer.len == 0:
            return b""
        return buffer.data[:buffer.len]

    def take(self, buffer):
        """The buffer's bytes; the buffer goes back to the library (without
        a status: there is nothing to report about giving a buffer back)."""
        data = self.read(buffer)
        self.lib.ffi_vesk_py_buffer_free(buffer, None)
        return data
