"""A host written with plain ctypes (no vesk_py) that frees everything and
returns at once: the interpreter finalises while the library's workers still
call into it (the model handler's free function) or are inside such a call
(the model still running Python). Python ends such a thread from inside the
call; the library must let it end quietly, so that the process exits 0 every
time.

The host keeps its callback table valid for as long as the process lives (an
extra reference that finalisation never drops), as the tables' contract asks:
Python would otherwise free the callbacks' code while workers may still call
it. It also lingers briefly once finalisation has begun and before the
interpreter is freed, so that the workers' last calls arrive in that window
every time; CPython itself cannot take a call from a foreign thread after its
interpreter is gone."""
import os
import subprocess
import sys

import pytest

# The library the tests load: VESK_PY_LIB, else the one next to the package.
LIBRARY = os.environ.get("VESK_PY_LIB") or os.path.join(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "vesk_py",
    "libvesk_py.dylib" if sys.platform == "darwin" else "libvesk_py.so")

HOST = r"""
import ctypes, sys, threading, time
from ctypes import CFUNCTYPE, POINTER, Structure, byref, c_char, c_int8, c_int32, c_uint32, c_uint64, c_void_p

lib = ctypes.CDLL(sys.argv[1])
home, wait_for_reply = sys.argv[2], sys.argv[3] == "wait"
entered = threading.Event()


class ByteBuffer(Structure):
    _fields_ = [("capacity", c_uint64), ("len", c_uint64), ("data", POINTER(c_char))]


class HostBytes(Structure):
    _fields_ = [("len", c_int32), ("data", ctypes.c_char_p)]


class CallStatus(Structure):
    _fields_ = [("code", c_int8), ("error_buf", ByteBuffer)]


STATUS = POINTER(CallStatus)
FUTURE_CALLBACK = CFUNCTYPE(None, c_uint64, c_int8)
FREE = CFUNCTYPE(None, c_uint64)
COMPLETE = CFUNCTYPE(None, c_uint64, ByteBuffer, ByteBuffer, ByteBuffer, POINTER(ByteBuffer), STATUS)


class LlmTable(Structure):
    _fields_ = [("free", FREE), ("reserved", c_void_p), ("complete", COMPLETE)]


def declare(name, restype, *argtypes):
    fn = getattr(lib, name)
    fn.restype, fn.argtypes = restype, list(argtypes)
    return fn


from_bytes = declare("ffi_vesk_py_buffer_from_bytes", ByteBuffer, HostBytes, STATUS)
buffer_free = declare("ffi_vesk_py_buffer_free", None, ByteBuffer, STATUS)
poll = declare("ffi_vesk_py_future_poll_buffer", None, c_uint64, FUTURE_CALLBACK, c_uint64)
complete = declare("ffi_vesk_py_future_complete_buffer", ByteBuffer, c_uint64, STATUS)
future_free = declare("ffi_vesk_py_future_free_buffer", None, c_uint64)
new_agent = declare("vesk_py_fn_constructor_veskagent_with_llm", c_uint64, ByteBuffer, ByteBuffer, ByteBuffer,
                    c_uint32, ByteBuffer, c_uint64, STATUS)
clone_agent = declare("vesk_py_fn_clone_veskagent", c_uint64, c_uint64, STATUS)
free_agent = declare("vesk_py_fn_free_veskagent", None, c_uint64, STATUS)
new_runtime = declare("vesk_py_fn_constructor_veskworkflowruntime_new", c_uint64, ByteBuffer, ByteBuffer,
                      ByteBuffer, ByteBuffer, STATUS)
clone_runtime = declare("vesk_py_fn_clone_veskworkflowruntime", c_uint64, c_uint64, STATUS)
free_runtime = declare("vesk_py_fn_free_veskworkflowruntime", None, c_uint64, STATUS)
start = declare("vesk_py_fn_method_veskworkflowruntime_start_json", c_uint64, c_uint64, ByteBuffer)
register_llm = declare("vesk_py_fn_init_callback_vtable_veskllmhandler", None, c_void_p)


def checked(fn, *args):
    status = CallStatus()
    result = fn(*args, byref(status))
    assert status.code == 0, status.code
    return result


def buffer(data):
    return checked(from_bytes, HostBytes(len(data), data))


def take(buf):
    data = buf.data[:buf.len] if buf.len else b""
    checked(buffer_free, buf)
    return data


def size(n):
    return n.to_bytes(4, "big")


def string(text):
    return size(len(text)) + text


def strings(items):
    return size(len(items)) + b"".join(string(i) for i in items)


def model(handle, model, messages, tools, out, status):
    for argument in (model, messages, tools):
        take(argument)
    if not wait_for_reply:
        entered.set()
        time.sleep(0.05)  # still running when the interpreter finalises
    out[0] = buffer(b"done")


TABLE = LlmTable(FREE(lambda handle: None), None, COMPLETE(model))
ctypes.pythonapi.Py_IncRef(ctypes.py_object(TABLE))  # valid until the process ends
register_llm(ctypes.addressof(TABLE))

agent = checked(new_agent, buffer(b"writer"), buffer(b"Be brief."), buffer(b"m"), 2,
                buffer(b"\x01" + string(home.encode())), 7)
task = b'{"id":"t","target":{"type":"agent_id","value":"writer"},"prompt":"{{input.message}}"}'
flow = b'{"id":"flow","name":"F","nodes":[{"id":"a","kind":"task","task_id":"t"}],"edges":[]}'
runtime = checked(new_runtime, buffer(size(1) + checked(clone_agent, agent).to_bytes(8, "big")),
                  buffer(strings([task])), buffer(strings([flow])), buffer(b"\x01" + string(home.encode())))

codes = []
answered = threading.Condition()


def on_poll(data, code):
    with answered:
        codes.append(code)
        answered.notify_all()


CALLBACK = FUTURE_CALLBACK(on_poll)
future = start(checked(clone_runtime, runtime), buffer(b'{"workflow_id":"flow","input":{"message":"go"}}'))
while True:
    poll(future, CALLBACK, 0)  # the first poll sends the request
    if not wait_for_reply:
        assert entered.wait(60)
        break
    with answered:
        answered.wait_for(lambda: codes)
        if codes.pop() == 0:
            break
if wait_for_reply:
    reply = take(checked(complete, future))
    assert b'"status":"completed"' in reply, reply
future_free(future)
checked(free_runtime, runtime)
checked(free_agent, agent)
sys.addaudithook(lambda event, args, sleep=time.sleep: event == "cpython.PyInterpreterState_Clear" and sleep(0.1))
print("returning")
"""


@pytest.mark.parametrize("wait_for_reply", [True, False], ids=["after-the-reply", "while-the-model-runs"])
def test_host_that_frees_everything_and_returns_at_once_exits_cleanly(tmp_path, wait_for_reply):
    # After the reply, the agent's worker gives the model handler back while
    # the interpreter finalises; without waiting for it, the model handler is
    # still running Python then.
    script = tmp_path / "host.py"
    script.write_text(HOST)
    for attempt in range(10):
        done = subprocess.run(
            [sys.executable, str(script), LIBRARY, str(tmp_path), "wait" if wait_for_reply else "run"],
            env=dict(os.environ), capture_output=True, text=True, timeout=60)
        assert (done.returncode, done.stdout) == (0, "returning\n"), (attempt, done.stderr)
        assert "terminate called" not in done.stderr
