"""init_logger through the Python module, in fresh processes: the logger is
installed once per process."""

import os
import subprocess
import sys

import pytest

LEVEL_ERROR = ('error parsing level filter: expected one of "off", "error", "warn", "info", "debug", "trace", '
               'or a number 0-5')


def base_env():
    return {k: v for k, v in os.environ.items() if k not in ("VESK_LOG", "NO_COLOR")}


def run_python(code, **env):
    full_env = base_env()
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


def test_a_filter_that_is_not_text_is_refused_before_anything_is_installed():
    import vesk_py
    with pytest.raises(TypeError, match="^filter must be str, not NoneType$"):
        vesk_py.init_logger(None)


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
    assert (result.returncode, result.stdout) == (0, "buffer with a null data pointer had a non-zero capacity\n"), \
        result.stderr


# A turn whose model answers empty three times: the library logs it at info
# (the loop's steps) and at warn (each retry).
TURN = """
import asyncio, sys
import vesk_py

class Empty(vesk_py.VeskLlmHandler):
    def complete(self, model, messages_json, tools_json):
        return ""

vesk_py.init_logger(sys.argv[1])
with vesk_py.VeskAgent.with_llm("a", "", "m", 4, Empty(), workspace_home=sys.argv[2]) as agent:
    asyncio.run(agent.run("s", "hi"))
"""


def levels_logged(stdout):
    """The (level, target) pairs of the log lines: "{time} {LEVEL} {target}: ..."."""
    return {tuple(line.split()[1:3]) for line in stdout.splitlines()}


AGENT_LOOP = "vesk_next::agent::agent_loop:"


@pytest.mark.parametrize("argument, variable, complaints, logged", [
    # Nothing readable left: only errors would pass, and the library has none.
    ("vesk=loud", None, [f"ignoring `vesk=loud`: {LEVEL_ERROR}"], set()),
    # A word that is no level names a target that no line has.
    ("loud", None, [], set()),
    ("info,vesk=loud", None, [f"ignoring `vesk=loud`: {LEVEL_ERROR}"], {("INFO", AGENT_LOOP), ("WARN", AGENT_LOOP)}),
    ("vesk=warn", None, [], {("WARN", AGENT_LOOP)}),  # a target matches the targets it begins
    # A variable with an unreadable directive is dropped without a word.
    ("warn", "info,vesk=loud", [], {("WARN", AGENT_LOOP)}),
    ("vesk=loud", "warn", [], {("WARN", AGENT_LOOP)}),
])
def test_what_a_filter_lets_through(tmp_path, argument, variable, complaints, logged):
    env = {"NO_COLOR": "1"} if variable is None else {"NO_COLOR": "1", "VESK_LOG": variable}
    result = subprocess.run([sys.executable, "-c", TURN, argument, str(tmp_path)], env={**base_env(), **env},
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stderr.splitlines() == complaints
    assert levels_logged(result.stdout) == logged
