"""Driving the library's futures to their end, from plain threads or from
asyncio, so that an interrupt at any point of a call leaves the call whole.

An interrupt (KeyboardInterrupt, or whatever a signal handler raises) is
raised on the main thread wherever the interpreter next checks for one: as
a Python function starts, as a call into C returns, and at the end of a
loop's pass. It never lands inside C code. The call path is built on that:

- The library answers each poll by calling the poll's callback exactly
  once: `Ready` (complete now) or `Wake` (poll again), during the poll on
  the polling thread, or later from a worker thread, or with `Ready` from
  whichever thread polls, cancels or frees the future while the callback
  is stored. That callback is never Python code: it is a method of a
  built-in type (`list.append`, `SimpleQueue.put`) and the poll's data is
  the object it acts on, passed as a pointer. So nothing can interrupt an
  answer being recorded: an interrupt is raised in the driver after `poll`
  returns, never inside the callback, where ctypes would swallow it. Every
  such object is kept in the call's record until the future is freed, so
  the pointer is valid whenever the library uses it.
- What the library hands over (a reference taken for a call, argument
  buffers, the future, a completed result) is appended to the call's record
  by the same step of C code that receives it (`_take`), so it always has
  an owner.
- A driver that is interrupted or cancelled at any point hands its record
  to the answer thread in one call of a built-in (`SimpleQueue.put`): no
  Python code runs between the `except` and the hand-over. The answer
  thread then finishes the call from whatever state the record shows: it
  gives back arguments that never reached the library, polls a call still
  running until the worker has answered it, and frees the future once.
- A driver never relies on a single delivery: it polls again when no
  answer came within `_REPOLL_SECONDS`, and so does the answer thread.

An asyncio driver's waiting poll has os.write as its callback: the answer
is a byte in a pipe of the call's that the task's loop watches
(`_WakePipe`), so a worker's answer wakes the loop with no other thread in
between. Where no pipe can be had, the callback puts a token in the answer
thread's inbox, and that thread schedules the task.
"""

import asyncio
import ctypes
import os
import queue
import threading
import traceback
import weakref

from ._callbacks import handles, keep_for_the_process, write_report
from ._ffi import ANSWER_CALLBACK, POLL_READY, WRITE_CALLBACK, CallStatus
from ._ffi import take as _take

# How long a driver waits for an answer before it polls again.
_REPOLL_SECONDS = 1.0

# The poll callbacks: the library's answer goes into the object passed as
# the poll's data.
_APPEND = keep_for_the_process(ANSWER_CALLBACK(list.append))
_PUT = keep_for_the_process(ANSWER_CALLBACK(queue.SimpleQueue.put))
_WRITE = keep_for_the_process(WRITE_CALLBACK(os.write))  # the code as a byte into a pipe


class ThisProcess:
    """The process as the module knows it: a forked child gets a new
    marker, so what a parent made is told apart without asking the system
    (a call of getpid costs as much as a poll)."""

    current = None

    @classmethod
    def renew(cls):
        cls.current = cls()


ThisProcess.renew()
os.register_at_fork(after_in_child=ThisProcess.renew)

# The calls whose request may have reached the library's worker and whose
# answer has not arrived: the exit reads how many there are to tell how many
# turns it leaves behind. A driver adds its call just before the first poll,
# which sends the request, and removes it once a poll has answered Ready; a
# given-up call stays until the answer thread has seen its answer. Set
# operations are single steps, so the count is always exact.
running_calls = set()


class _Arguments:
    """The record of what one export of the library is given, from the
    first thing taken for it. Each list records one hand-over, filled by
    `_take` (or by a store with no interrupt point after it) together with
    the hand-over, so the record tells the truth whatever interrupts its
    caller; a caller interrupted at any point hands the record to the
    answer thread (`give_up`), which calls `abandon`.

    `references` (references of library objects taken for the export,
    given back with `release_reference`), `arguments` (argument buffers)
    and `lent` (handler handles) belong to the record until `exported`
    holds what the export returned: from then on the library owns them.
    What a constructor returned is freed with `release_created` unless an
    object adopted it (`adopted`); a copy's reference is adopted without an
    export."""

    __slots__ = ("lib", "process", "references", "release_reference", "arguments", "lent", "exported",
                 "release_created", "adopted")

    def __init__(self, lib, release_reference=None, release_created=None):
        if not _answers.started:
            _answers.start()
        self.lib = lib
        self.process = ThisProcess.current
        self.references = []
        self.release_reference = release_reference
        self.arguments = []
        self.lent = []
        self.exported = []
        self.release_created = release_created
        self.adopted = False

    def export(self, fn, *args):
        """Calls the export `fn` with `args` and records what it returned."""
        _take(self.exported, fn, *args)

    def abandon(self):
        """Gives back what the record still owns."""
        if self.process is not ThisProcess.current or self.adopted:
            return
        if self.exported:
            if self.release_created is not None and self.exported[0]:
                self.release_created(self.exported[0], None)
            return
        for reference in self.references:
            self.release_reference(reference, None)
        for buffer in self.arguments:
            self.lib.ffi_vesk_py_buffer_free(buffer, None)
        for handle in self.lent:
            handles.take_back(handle)


class _Call(_Arguments):
    """The record of one call of a future family: its arguments (as for any
    export), then its future (`exported`) and how far it went:
    `completed` holds what complete returned (with `status`), `released`
    is filled once the result's or error's buffer went back, and `freed`
    once the future was freed. `tokens` keeps every object passed as a
    poll's data alive until the future is freed."""

    __slots__ = ("family", "tokens", "completed", "status", "released", "freed", "own_token", "loop",
                 "taken_over", "pipes", "no_pipe")

    def __init__(self, family, handle=None, release_reference=None):
        super().__init__(family.buffers.lib, release_reference)
        self.family = family
        if handle is not None:
            self.exported.append(handle)
        self.tokens = []
        self.completed = []
        self.status = None
        self.released = []
        self.freed = []
        self.own_token = None
        self.loop = None  # the event loop of an asyncio driver
        self.taken_over = False  # handed to the answer thread at exit (take_over_stranded_calls)
        self.pipes = []  # the _WakePipe an asyncio driver borrowed
        self.no_pipe = False  # none could be had: the answer thread wakes the task

    @property
    def handle(self):
        return self.exported[0]

    def check_process(self):
        """Before the driver polls: the call is still its own to drive."""
        if self.taken_over:
            raise RuntimeError("the call was handed to the exit")
        if self.process is not ThisProcess.current:
            raise RuntimeError("the call was started before this process was forked; "
                               "only the process that started it gets its answer")

    def let_tokens_go(self):
        """Once the future is freed the library holds none of the tokens;
        dropping them breaks the cycles they make with this record."""
        del self.tokens[:]
        self.own_token = None

    @property
    def pipe(self):
        return self.pipes[0] if self.pipes else None

    def give_back_pipe(self):
        """On the loop's thread, once the future is freed."""
        if self.pipes:
            self.pipes.pop().give_back()

    def retire_pipe(self):
        """From the answer thread, once no poll's callback writes to the
        call's pipe any more (the future freed, or polled by that thread)."""
        if self.pipes:
            self.pipes.pop().retire()


class _LoopPipes:
    """The wake pipes of one event loop: the idle ones, and those the answer
    thread retired, which the loop's thread closes at its next call (the
    loop's selector must not watch a closed descriptor, and only the loop's
    thread may change what it watches). Once the loop is collected, and its
    selector with it, `close_all` closes what is left."""

    __slots__ = ("idle", "retired")

    def __init__(self):
        self.idle = []
        self.retired = []  # appended to by the answer thread (a single step)

    def sweep(self):
        """On the loop's thread: closes the retired pipes."""
        while self.retired:
            self.retired.pop().close()

    def close_all(self):
        for pipes in (self.idle, self.retired):
            while pipes:
                pipes.pop().close_descriptors()


class _WakePipe:
    """A pipe through which the library wakes the task of an asyncio call
    on its loop, with no thread in between: the callback of the call's
    waiting poll is os.write on the pipe's write end (C, no Python code),
    and the loop reads the read end and resolves the task's waiter. A call
    borrows one of its loop's idle pipes for as long as a poll's callback
    may write to it: its driver gives it back once the future is freed; a
    given-up call's pipe is retired once the answer thread has polled it.

    Each poll that keeps its callback writes exactly one byte: at the
    answer, or at once when a later poll replaces it. `due` says whether
    the byte of the last waiting poll is still to be read; only then would
    the task's next poll replace a kept callback, so a byte of a replaced
    poll never leads to polling again (and again). Descriptors, reads and
    loans are taken in single steps of C code (`take`), so an interrupt
    leaves each owned by someone (at worst a pipe is never reused)."""

    __slots__ = ("loop", "pipes", "kept", "fds", "posted", "reads", "waiter")

    # Event loop -> its _LoopPipes. A forked child starts with none: the
    # parent's pipes are shared with it.
    _of_loop = weakref.WeakKeyDictionary()

    def __init__(self, loop, pipes, kept):
        self.loop = loop
        self.pipes = pipes  # the loop's _LoopPipes
        self.kept = kept  # whether the loop keeps idle pipes
        self.fds = []  # [(read end, write end)] once open
        self.posted = 0  # waiting polls made with this pipe
        self.reads = []  # what the loop read from it
        self.waiter = None

    @classmethod
    def lend(cls, call, loop):
        """On the loop's thread: lends `call` (in `call.pipes`) an idle pipe
        of the loop, or a new one; raises OSError or NotImplementedError
        where none can be had."""
        try:
            pipes = cls._of_loop.get(loop)
            kept = True
        except TypeError:  # a loop that cannot be referred to weakly keeps no pipes
            pipes, kept = None, False
        if pipes is None:
            pipes = _LoopPipes()
            if kept:
                cls._of_loop[loop] = pipes
                weakref.finalize(loop, pipes.close_all)
        pipes.sweep()
        if pipes.idle:
            _take(call.pipes, pipes.idle.pop)
            return
        pipe = cls(loop, pipes, kept)
        call.pipes.append(pipe)
        _take(pipe.fds, os.pipe)
        read_end, write_end = pipe.fds[0]
        os.set_blocking(read_end, False)
        os.set_blocking(write_end, False)  # full, it already wakes the loop
        loop.add_reader(read_end, pipe._readable)

    def post(self, call, waiter):
        """Polls `call` with a callback that writes to this pipe; `waiter`
        is resolved once the loop has read it."""
        self.waiter = waiter
        self.posted += 1
        call.family.poll(call.handle, _WRITE, self.fds[0][1])

    def due(self):
        return sum(map(len, self.reads)) < self.posted

    def _readable(self):
        try:
            _take(self.reads, os.read, self.fds[0][0], 4096)
        except BlockingIOError:
            pass
        waiter = self.waiter
        if waiter is not None and not waiter.done():
            waiter.set_result(True)

    def give_back(self):
        """On the loop's thread, once no poll's callback writes to the pipe
        any more: to the loop's idle pipes, or closed when a byte may still
        be unread."""
        if self.due() or not self.kept or self.loop.is_closed():
            self.close()
            return
        self.posted = 0
        del self.reads[:]
        self.waiter = None
        self.pipes.idle.append(self)

    def retire(self):
        """From the answer thread, once no poll's callback writes to the
        pipe any more: the loop's thread closes it at its next call."""
        self.pipes.retired.append(self)

    def close(self):
        """On the loop's thread: gives the descriptors back, each once."""
        if self.fds and not self.loop.is_closed():
            self.loop.remove_reader(self.fds[0][0])
        self.close_descriptors()

    def close_descriptors(self):
        while self.fds:
            for fd in self.fds.pop():
                os.close(fd)


os.register_at_fork(after_in_child=_WakePipe._of_loop.clear)


class FutureFamily:
    """The poll, cancel, complete and free functions of one result type."""

    def __init__(self, lib, buffers, name):
        self.poll = getattr(lib, f"ffi_vesk_py_future_poll_{name}")
        self.cancel = getattr(lib, f"ffi_vesk_py_future_cancel_{name}")
        self._complete = getattr(lib, f"ffi_vesk_py_future_complete_{name}")
        self.free = getattr(lib, f"ffi_vesk_py_future_free_{name}")
        self.buffers = buffers
        self._returns_buffer = name == "buffer"

    def finish(self, call):
        """Completes the answered call, frees its future and returns its
        result or raises the status's exception."""
        call.status = status = CallStatus()
        _take(call.completed, self._complete, call.handle, ctypes.byref(status))
        _take(call.freed, self.free, call.handle)
        call.let_tokens_go()
        outcome = self._outcome_buffer(call)
        data = self.buffers.read(outcome) if outcome is not None else None
        self.release_outcome(call)
        if status.code:
            self.buffers.raise_status(status.code, data)
        return data if self._returns_buffer else call.completed[0]

    def _outcome_buffer(self, call):
        """The library buffer the completed call handed over: its error
        message, or its result for the buffer family; None if none."""
        if call.status.code:
            return call.status.error_buf
        return call.completed[0] if self._returns_buffer else None

    def release_outcome(self, call):
        """Gives back the completed call's buffer if its driver did not."""
        if call.completed and not call.released:
            outcome = self._outcome_buffer(call)
            if outcome is not None:
                _take(call.released, self.buffers.lib.ffi_vesk_py_buffer_free, outcome, None)


class _AnswerThread:
    """The module's thread: it schedules asyncio drivers woken by a worker,
    and finishes the calls that drivers gave up. Its inbox takes

    - a `_Call` given up by its driver (`give_up`), or `(family, handle)`
      for a future whose driver was interrupted before it made its record;
    - the `_Arguments` of another export whose caller was interrupted;
    - `(call, waiter)`: the answer to the waiting poll of an asyncio driver
      that has no pipe; the waiter's task is scheduled on its loop, unless
      the call was given up;
    - `(call, None)`: the answer to this thread's own waiting poll of a
      given-up call.

    It polls and frees on a thread of its own: the answers arrive through
    poll callbacks, which may run on a worker thread under a library lock,
    where a future must not be freed."""

    def __init__(self):
        self._new_inbox()
        os.register_at_fork(after_in_child=self._new_inbox)

    def _new_inbox(self):
        # Also in a forked child, where the parent's threads are gone and
        # the parent's calls can never be answered: a new inbox, nothing
        # counted, and the thread started only once the child makes a call
        # of its own (a child that makes none starts no thread).
        running_calls.clear()
        self._inbox = queue.SimpleQueue()
        # Bound methods of a queue written in C: a driver's `except` hands
        # its call over with no Python code in between, and a worker's
        # answer goes into the inbox without running Python code.
        self.give_up = self._inbox.put
        self.notify = keep_for_the_process(ANSWER_CALLBACK(self._inbox.put))
        self.started = False
        self._starting = threading.Lock()

    def start(self):
        """Starts the thread unless it runs; a record being made calls it
        (when `started` is false), before anything can reach the inbox."""
        with self._starting:
            if not self.started:
                threading.Thread(target=self._serve, args=(self._inbox,), name="vesk_py answers",
                                 daemon=True).start()
                self.started = True

    def _serve(self, inbox):
        given_up = set()  # calls this thread finishes, until their futures are freed
        while True:
            try:
                item = inbox.get(timeout=_REPOLL_SECONDS if given_up else None)
            except queue.Empty:
                item = None
            try:
                if item is None:  # no answer for a while: poll every given-up call again
                    for call in list(given_up):
                        self._finish(call, given_up)
                elif type(item) is _Call:
                    given_up.add(item)
                    self._finish(item, given_up)
                elif isinstance(item, _Arguments):
                    item.abandon()
                elif type(item[0]) is not _Call:
                    family, handle = item
                    family.free(handle)  # never polled: nothing reached the worker
                else:
                    call, waiter = item
                    if waiter is not None:
                        if call not in given_up:
                            _wake(waiter)
                    elif item is call.own_token and call in given_up:
                        self._finish(call, given_up)
            except Exception:  # a fault of this module: say so, and keep serving
                write_report("vesk_py: the answer thread failed:\n" + traceback.format_exc())

    def _finish(self, call, given_up):
        """Takes a given-up call one step further: gives back arguments that
        never reached the library, polls a call still running until it is
        answered, and frees the future."""
        if call.process is not ThisProcess.current:
            given_up.discard(call)  # a parent's call
            return
        if call.freed:  # one its driver finished
            call.retire_pipe()
            given_up.discard(call)
            return
        if not call.exported:
            call.abandon()
            given_up.discard(call)
            return
        if call in running_calls:
            if not self._poll(call):
                call.retire_pipe()  # the poll replaced the pipe's callback
                return  # the answer comes to the inbox
            running_calls.discard(call)
        call.family.release_outcome(call)
        _take(call.freed, call.family.free, call.handle)
        call.retire_pipe()
        call.let_tokens_go()
        given_up.discard(call)

    def _poll(self, call):
        """Polls until Ready (True) or until the future keeps a callback
        that answers into the inbox (False)."""
        while True:
            token = []
            call.tokens.append(token)
            call.family.poll(call.handle, _APPEND, token)
            if not token:
                break
            if token[0] == POLL_READY:
                return True
        call.own_token = token = (call, None)
        call.tokens.append(token)
        call.family.poll(call.handle, self.notify, token)
        return False


def _wake(waiter):
    try:
        waiter.get_loop().call_soon_threadsafe(_resolve, waiter)
    except RuntimeError:
        pass  # the loop is closed: nobody waits any more


def _resolve(waiter, answered=True):
    """Resolves a task's waiter: True for an answer, False for its timer."""
    if not waiter.done():
        waiter.set_result(answered)


_answers = _AnswerThread()


def take_over_stranded_calls():
    """At exit: a call awaited on an event loop that is not running can no
    longer be driven by its task (its loop runs no more; the interpreter
    only closes such tasks as it ends), say after Ctrl-C interrupted
    `loop.run_until_complete`. The answer thread finishes it instead, so
    that once the worker has answered it neither holds its agent nor counts
    as running, as for a call given up."""
    for call in list(running_calls):
        if call.loop is not None and not call.loop.is_running():
            call.taken_over = True
            _answers.give_up(call)


def finish_blocking(call):
    """Drives an exported call on the calling thread until its answer, then
    completes and frees it. The caller hands the call to `_answers` if this
    raises."""
    family = call.family
    running_calls.add(call)
    while True:
        call.check_process()
        token = queue.SimpleQueue()
        call.tokens.append(token)
        family.poll(call.handle, _PUT, token)
        try:
            code = token.get(timeout=_REPOLL_SECONDS)
        except queue.Empty:
            continue  # no answer yet: poll again
        if code == POLL_READY:
            break
    running_calls.discard(call)
    return family.finish(call)


async def finish_async(call):
    """Drives an exported call from asyncio until its answer without
    blocking the loop, then completes and frees it. The caller hands the
    call to `_answers` if this raises (the task cancelled included)."""
    call.loop = loop = asyncio.get_running_loop()
    family = call.family
    running_calls.add(call)
    timed_out = False
    while True:
        call.check_process()
        if timed_out or call.pipe is None or not call.pipe.due():
            token = []
            call.tokens.append(token)
            family.poll(call.handle, _APPEND, token)
            if token:
                if token[0] == POLL_READY:
                    break
                await asyncio.sleep(0)  # woken during the poll: let the loop run, then poll again
                continue
            waiter = _post(call, loop)
        else:  # the answer to the last waiting poll is still to be read
            waiter = call.pipe.waiter = loop.create_future()
        # No answer yet: wait for the wake, or after a while poll again.
        timer = loop.call_later(_REPOLL_SECONDS, _resolve, waiter, False)
        try:
            timed_out = not await waiter
        finally:
            timer.cancel()
    running_calls.discard(call)
    try:
        return family.finish(call)
    finally:
        if call.freed:
            call.give_back_pipe()


def _post(call, loop):
    """Polls again with a callback that wakes the task: through the call's
    pipe, or, where none can be had (no descriptor left, a loop that does
    not watch descriptors), through the answer thread. Returns the task's
    waiter."""
    waiter = loop.create_future()
    if not call.pipes and not call.no_pipe:
        try:
            _WakePipe.lend(call, loop)
        except (OSError, NotImplementedError, RuntimeError):
            if call.pipes:
                call.pipes.pop().close()
            call.no_pipe = True
    if call.pipe is not None:
        call.pipe.post(call, waiter)
    else:
        token = (call, waiter)
        call.tokens.append(token)
        call.family.poll(call.handle, _answers.notify, token)
    return waiter


def wait(family, handle):
    """Drives the future `handle` on the calling thread; returns its result
    or raises VeskError / CallCancelledError. For future handles that a
    host gets from an export it calls by hand (no method of this module
    returns one; a plain thread calls a method with its own
    asyncio.run(...)). The handle belongs to the driver from its first
    statement and is freed in every case: at once, or, when the wait is
    interrupted, by the answer thread once the worker has answered
    (running_calls)."""
    call = None
    try:
        call = _Call(family, handle)
        return finish_blocking(call)
    except BaseException:
        _answers.give_up(call or (family, handle))
        raise


async def wait_async(family, handle):
    """Drives the future from asyncio without blocking the loop; returns its
    result or raises VeskError / CallCancelledError. The handle is freed in
    every case.

    Cancelling the awaiting task raises CancelledError in it at once,
    without waiting for the worker. The first poll has sent the request: it
    stays with the worker, which carries it out and discards the reply; the
    call still counts as running until then, and the answer thread frees
    its future after (running_calls)."""
    call = None
    try:
        call = _Call(family, handle)
        return await finish_async(call)
    except BaseException:
        _answers.give_up(call or (family, handle))
        raise
