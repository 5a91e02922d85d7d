"""init_logger through the Python module, in fresh processes: the logger is
installed once per process."""

import os
import subprocess
import sys

LEVEL_ERROR = ('error parsing level filter: expected one of "off", "error", "warn", "info", "debug", "trace", '
               'or a number 0-5')


def run_python(code, **env):
    full_env = {k: v for k, v in os.environ.items() if k not in ("VESK_LOG", "NO_COLOR")}
    full_env.update(env)
    return subprocess.run([sys.executable, "-c", code], env=full_env, capture_output=True, text=True)


def test_bad_directives_are_complained_about_once_each():
    result = run_python("import vesk_py; vesk_py.init_logger('info,vesk=loud,,[x'); vesk_py.init_logger('x=y')")
    assert result.returncode == 0, result.stderr
    assert result.stderr.splitlines() == [
        f"ignoring `vesk=loud`: {LEVEL_ERROR}",
        "ignoring `[x`: invalid filter directive: span selector `[x` is not closed",
        f"ignoring `x=y`: {LEVEL_ERROR}",  # later calls still parse and complain
    ]
    assert result.stdout == ""


def test_valid_environment_filter_silences_the_complaints():
    result = run_python("import vesk_py; vesk_py.init_logger('vesk=loud')", VESK_LOG="debug")
    assert (result.returncode, result.stderr) == (0, "")


def test_malformed_argument_buffer_is_status_2():
    code = (
        "import ctypes, vesk_py\n"
        "from vesk_py._ffi import ByteBuffer\n"
        "try:\n"
        "    vesk_py.buffers.call(vesk_py._lib.vesk_py_fn_func_init_logger, ByteBuffer(3, 0, None))\n"
        "except vesk_py.VeskError as error:\n"
        "    print(error)\n"
    )
    result = run_python(code)
    assert result.stdout == "buffer with a null data pointer had a non-zero capacity\n"
