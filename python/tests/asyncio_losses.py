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
