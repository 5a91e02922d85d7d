"""The block of a test that interrupts its own process. pytest ends its
whole session at a KeyboardInterrupt that reaches it: an interrupt that a
test sends itself must fail that test alone, wherever it lands."""

import contextlib
import signal

# Where each SIGINT landed that came after the block that expected it, until
# conftest's check after the test takes them.
_late = []


def _landed_late(signum, frame):
    _late.append("outside Python code" if frame is None else
                 f"{frame.f_code.co_qualname} ({frame.f_code.co_filename}:{frame.f_lineno})")


@contextlib.contextmanager
def interrupting_itself(handler=signal.default_int_handler):
    """Within the block, SIGINT (a real one, from any thread, or the one
    the interpreter's PyErr_SetInterrupt makes) runs `handler`, whatever
    this process inherited, SIGINT ignored included: by default Python's
    own, which raises KeyboardInterrupt and which asyncio.run replaces with
    its own. A KeyboardInterrupt that leaves the block fails the test, with
    its traceback. From the block's end to the end of the test, a SIGINT
    raises nothing and is noted with where it landed; conftest's check
    after the test fails the test with it, and puts back the SIGINT handler
    of before the test."""
    signal.signal(signal.SIGINT, handler)
    try:
        try:
            yield
        finally:
            signal.signal(signal.SIGINT, _landed_late)
    except KeyboardInterrupt as error:
        raise AssertionError(f"an interrupt that the test sent itself escaped what it expects: {error!r}") from error


def landed_late():
    """Where each SIGINT landed that came after the block that expected it,
    since the last call."""
    late = []
    while _late:
        late.append(_late.pop(0))
    return late
