"""The helper of the tests that interrupt their own process
(interrupting_itself) and conftest's check after each test, run as they run
in CI: in a pytest session of their own, started with SIGINT ignored. An
interrupt that escapes its block, or that lands after it, fails that test
alone and the session goes on; after each test the SIGINT handler is back
as it was before it."""

import os
import re
import shutil
import subprocess
import sys
import xml.etree.ElementTree as ElementTree

import pytest

from conftest import outcome, start_ignoring_ctrl_c

# The inner session's tests, run in this order. The first notes the SIGINT
# handler that the session began with, which the last finds again.
INNER = """
import signal

from interrupting_itself import interrupting_itself

inherited = []


def test_notes_the_handler_it_inherited():
    inherited.append(signal.getsignal(signal.SIGINT))
    assert inherited[0] is signal.SIG_IGN, "the session was meant to start with SIGINT ignored"


def test_lets_an_interrupt_out_of_its_block():
    with interrupting_itself():
        signal.raise_signal(signal.SIGINT)


def test_interrupts_itself_after_its_block():
    with interrupting_itself():
        pass
    signal.raise_signal(signal.SIGINT)  # lands late


def test_finds_the_handler_it_inherited():
    assert signal.getsignal(signal.SIGINT) is inherited[0]
"""

LANDS_LATE = next(number for number, line in enumerate(INNER.splitlines(), 1) if line.endswith("# lands late"))

# Inner test -> how it ends in the report ("passed"; "failure", in the test
# itself; "error", in conftest's check after it) and what its report says.
EXPECTED = {
    "test_notes_the_handler_it_inherited": ("passed", ()),
    "test_lets_an_interrupt_out_of_its_block":
        ("failure", ("AssertionError: an interrupt that the test sent itself escaped what it expects",)),
    "test_interrupts_itself_after_its_block":
        ("error", ("a SIGINT that the test sent itself landed after the block that expected it",
                   "test_interrupts_itself_after_its_block (", f"test_inner.py:{LANDS_LATE})")),
    "test_finds_the_handler_it_inherited": ("passed", ()),
}


def reported(junit_xml):
    """Inner test -> (how it ended, the text of its report) from pytest's
    JUnit XML report; empty if there is no report."""
    if not os.path.exists(junit_xml):
        return {}
    ends = {}
    for case in ElementTree.parse(junit_xml).getroot().iter("testcase"):
        ends.setdefault(case.get("name"), []).extend(
            child for child in case if child.tag in ("failure", "error", "skipped"))
    return {name: ("+".join(child.tag for child in its) or "passed",
                   "\n".join(f"{child.get('message')}\n{child.text}" for child in its))
            for name, its in ends.items()}


def test_an_interrupt_a_test_sends_itself_fails_that_test_alone_and_the_handler_comes_back(tmp_path):
    # The helper and conftest beside this file, as the other tests use them.
    here = os.path.dirname(os.path.abspath(__file__))
    for name in ("conftest.py", "interrupting_itself.py"):
        shutil.copy(os.path.join(here, name), tmp_path / name)
    (tmp_path / "test_inner.py").write_text(INNER)
    junit_xml = tmp_path / "report.xml"
    # The inner session would truncate the hang report of this one.
    env = {name: value for name, value in os.environ.items() if name != "VESK_PY_HANG_REPORT"}
    process = start_ignoring_ctrl_c([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-rA",
                                     f"--junitxml={junit_xml}", "test_inner.py"],
                                    cwd=tmp_path, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                    text=True)
    status, out, err = outcome(process)
    session = f"exit status {status}\n{out[-20000:]}\n{err[-5000:]}"
    # pytest's mark as a KeyboardInterrupt ends its session (it may follow the
    # progress dots on their line).
    assert not re.search(r"!{3,} (KeyboardInterrupt|Interrupted\b.*?) !{3,}", out), \
        f"the session was interrupted:\n{session}"
    tests = reported(junit_xml)
    assert {name: ended for name, (ended, _) in tests.items()} == {
        name: ended for name, (ended, _) in EXPECTED.items()}, f"not every test ran and ended as expected:\n{session}"
    for name, (_, says) in EXPECTED.items():
        missing = [text for text in says if text not in tests[name][1]]
        assert not missing, f"{name}'s report lacks {missing}:\n{tests[name][1]}"
    assert status == pytest.ExitCode.TESTS_FAILED, f"the session did not end as one where tests failed:\n{session}"
