"""What asyncio itself, with no code of the module in between, can lose of
a task when an interrupt lands in its own code: for the injection tables
and the storm script (which imports this without pytest)."""

import asyncio
import inspect


def lost_by_asyncio(loop, task):
    """Why asyncio itself lost a step of `task` for good, if it did; None if
    it did not. Asked while no pass of `loop` runs. An interrupt can land
    in asyncio's own code where it loses the task's first step (the task
    never started, and made no call), its end (its coroutine returned, but
    the task never took the result), its bookkeeping (a task left current
    with no step running, after which no step of any task of the loop runs:
    pure-Python tasks only), or the step that follows asyncio.sleep(0),
    which a driver woken during a poll awaits before it polls again
    (asyncio schedules that step itself, as for any task that awaits
    asyncio.sleep(0)). A step still queued is not lost. Everything else
    that an interrupt cuts short the module finishes: a task that waits for
    a call ends once the worker has answered."""
    if asyncio.tasks._current_tasks.get(loop) is not None:
        return "asyncio left a task current with no step running"
    if task.done() or queued(loop, task):
        return None
    state = inspect.getcoroutinestate(task.get_coro())
    if state == inspect.CORO_CREATED:
        return "asyncio lost the task's first step"
    if state == inspect.CORO_CLOSED:
        return "asyncio lost the task's end"
    if getattr(innermost_await(task.get_coro()), "__name__", None) == "__sleep0":
        return "asyncio lost the task's step after asyncio.sleep(0)"
    return None


class LostForGood:
    """Tells, asked once after each round of a task's event loop (a run of
    the loop, which runs at least everything queued as it starts), whether
    asyncio lost a step of the task for good: the same loss (found by
    `lost_by_asyncio`, or the `why` given) after two rounds in a row, with
    the task awaiting the same thing. A step still queued, which a loop
    that hides its queue (uvloop's) cannot show, would have run in the
    round between and moved the task on. A round cut short (by a Ctrl-C)
    is no round: `forget` then."""

    def __init__(self):
        self._last = None  # (why, what the task awaited): held, so that no new object takes its id

    def __call__(self, loop, task, why=None):
        why = lost_by_asyncio(loop, task) or (None if task.done() else why)
        now = None if why is None else (why, innermost_await(task.get_coro()))
        last, self._last = self._last, now
        if now is not None and last is not None and last[0] == now[0] and last[1] is now[1]:
            return why
        return None

    def forget(self):
        self._last = None


def queued(loop, task):
    """Whether a step or wake-up of `task` waits in the loop's ready queue
    (False for a loop that does not show its queue: uvloop's)."""
    return any(getattr(handle._callback, "__self__", None) is task for handle in getattr(loop, "_ready", ()))


def innermost_await(coroutine):
    """What a coroutine awaits in the end: a future's iterator, or the
    generator of asyncio.sleep(0), whose bare `yield` has the task step
    again at once."""
    while True:
        inner = getattr(coroutine, "cr_await", None) or getattr(coroutine, "gi_yieldfrom", None)
        if inner is None:
            return coroutine
        coroutine = inner
