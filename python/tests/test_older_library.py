"""The module against an older library of the same contract: one built
before the exports outside the contract (ffi_vesk_py_live_counts, which the
checks after each test read, and ffi_vesk_py_set_host_gate, which the
module calls as it loads) must load and work as any other, its exit included."""

import os
import subprocess
import sys

import vesk_py

TESTS = os.path.dirname(os.path.abspath(__file__))

# Loads the library given, tells whether it has the two exports, and makes
# a call through the module; then reads the counts the checks after each
# test compare, which go without the library's.
OLDER_LIBRARY_SCRIPT = """
import asyncio, ctypes, sys
library, tests, home = sys.argv[1:]
older = ctypes.CDLL(library)
print("exported:", hasattr(older, "ffi_vesk_py_live_counts"), hasattr(older, "ffi_vesk_py_set_host_gate"))
import vesk_py

class Echo(vesk_py.VeskLlmHandler):
    def complete(self, model, messages_json, tools_json):
        return "done"

with vesk_py.VeskAgent.with_llm("a", "p", "m", 2, Echo(), workspace_home=home) as agent:
    print(asyncio.run(agent.run("s", "hi")))
sys.path.insert(0, tests)
from conftest import borrowed
counts = borrowed()
print("library buffers and futures:", counts["library buffers"], counts["library futures"])
"""


def test_the_module_loads_and_works_against_a_library_without_the_exports_outside_the_contract(tmp_path):
    # The exports are renamed in a copy of the library (names of the same
    # length, so the symbol tables keep their layout): to the dynamic
    # loader, that library has neither.
    image = open(vesk_py._ffi.library_path(), "rb").read()
    assert b"ffi_vesk_py_live_counts" in image and b"ffi_vesk_py_set_host_gate" in image
    older = tmp_path / os.path.basename(vesk_py._ffi.library_path())
    older.write_bytes(image.replace(b"ffi_vesk_py_live_counts", b"ffi_vesk_py_live_countz")
                      .replace(b"ffi_vesk_py_set_host_gate", b"ffi_vesk_py_set_host_gatz"))
    env = dict(os.environ, VESK_PY_LIB=str(older))
    done = subprocess.run([sys.executable, "-c", OLDER_LIBRARY_SCRIPT, str(older), TESTS, str(tmp_path / "home")],
                          env=env, capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stdout.splitlines()) == (0, [
        "exported: False False", "done", "library buffers and futures: None None"]), done.stderr
