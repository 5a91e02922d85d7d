"""Driving the library's futures, and giving back everything a call
borrows, whatever interrupts it.

Where an interrupt lands
------------------------
A signal handler's exception (KeyboardInterrupt for Ctrl-C) is raised on
the main thread, and an asynchronous exception (PyThreadState_SetAsyncExc)
on the thread it is aimed at, wherever that thread's interpreter next
checks for one:

- as a Python function starts, and as a generator resumes after `yield`
  (a coroutine resuming after `await` is no such point);
- as a call of a C function returns (the return of a Python function to
  Python code is no such point);
- at every backward jump: the end of a loop's pass, the conditional jumps
  back of `while` loops included;
- inside a C function that runs signal handlers while it waits or retries:
  lock acquires, SimpleQueue.get, time.sleep, os.read and os.write after
  EINTR;
- anywhere in the Python code the module calls, the standard library's
  included (an event loop's add_reader, remove_reader and call_soon,
  asyncio.sleep, future objects' callbacks);
- in finalisers (`__del__`, weakref.finalize, a coroutine's clean-up as
  the collector closes it, the module's `except` and `finally` clauses
  then included): the collector runs them inside any step that allocates,
  and a dropped reference at once, on whichever thread that happens; the
  rest of a `__del__` is then skipped and the exception reported as
  ignored.

It never lands between two steps that are none of these (loads, stores,
forward jumps, entering an `except` or `finally` clause), nor inside a C
function that runs no Python code and no signal handler: the library's
exports, list, dict and set operations, SimpleQueue.put, weakref.ref,
map, filter and deque over such functions, and os.pipe, os.write,
os.close and FileIO's read and close on a pipe that never makes them wait.

How a call stays whole
----------------------
- Everything a call borrows has one owner record from the step that makes
  it: what a C function returns is appended to its record by the same step
  of C code (`take`), and ownership passes by sharing one list, so a thing
  is in exactly one place at any point. What is given back is taken out of
  its list and given back by one step of C code too (`_give_back_each`).
- A driver that is interrupted or cancelled anywhere hands its record to
  the answer thread with one call of a C method (SimpleQueue.put) in its
  `except` clause. So does the collector, through a weakref whose callback
  is that method, for what no code of the module would otherwise finish:
  a library object dropped without close(), and a future handed to
  wait_async whose coroutine never ran. The module has no finaliser of its
  own.
- One driver at a time: a call is handed over only once its task can no
  longer run it, by its own coroutine as it ends (its `except`, also as
  the collector closes it), or from outside once its loop is closed or
  gone, or at exit. The task polls, completes and frees holding the call's
  lock, and a hand-over from outside takes that lock too, so the two never
  interleave; a driver that finds its call handed over raises.
- The answer thread, not the main thread, finishes what was handed over,
  from whatever state the record shows: it gives back arguments that never
  reached the library, polls a call still running until the worker has
  answered, releases the outcome, frees the future and closes the call's
  pipe as soon as nothing uses it. Every such step is idempotent, so a
  record handed over twice, or half finished by its driver, ends the same.
  An interrupt aimed at the thread has it take the item in hand again; a
  fault has it take the item once more, then report the fault and go on
  with the next (see `_serve`). An exception that lands outside its loop's
  `try` ends the thread, whose `finally` first starts another on the same
  inbox with the same item in hand.
- The library calls each poll's callback exactly once: `Ready` or `Wake`,
  during the poll, later from a worker thread, or `Ready` when a later
  poll replaces it or the future is freed. A callback is never Python code
  but a C function acting on the poll's data (list.append, SimpleQueue.put,
  os.write), so an answer cannot be half recorded, and the data object is
  kept by the record until no poll keeps the callback. Every answer is
  acted on: a wake that comes while a poll is under way reaches the
  callback kept until then, so whoever replaces a kept list.append poll
  (`_poll_twice`: an asyncio driver, the answer thread) looks at that
  list's answer too, and the blocking driver polls again only once its
  last poll has been answered. Nothing is polled on a timer: an answer
  that got lost would hang the call, not slow it down.
- The wake of an asyncio call is level-triggered, and a task is stepped
  once per wake (`_Watch`): the loop calls the watch for as long as the
  call's pipe is readable and the watch is in place, and only the task, as
  it resumes, stops it. An interrupt in the watch leaves it to fire again.
  A wake that asyncio lost in its own scheduling of the task (loop.call_soon
  as the waiter is done or cancelled, or the pass that was to run it) is
  given again by a rescue that decides only when it runs, after everything
  queued before it; a handle that the loop queued twice wakes the task
  once. A step that asyncio loses otherwise (a task's first step, the step
  after asyncio.sleep(0), with pure-Python tasks its own bookkeeping) is
  asyncio's own: the module rescues no such step, and the call stays with
  its task until the task or its loop is gone.
- A call never keeps its event loop alive. A loop closed or dropped with a
  call's task pending drops the task; the collector, meeting it, closes
  its coroutine, whose `except` hands the call over. Closing the object,
  or the exit, hands over every call whose loop is gone or closed (a task
  a program keeps can hold its call until then).
- The module's thread, locks and queues are the interpreter's own, taken
  at import (or from gevent's saved originals where gevent patched first),
  so gevent's monkey-patching, before or after the import, turns none of
  them into greenlets.

An asyncio driver polls with list.append first, so an answer given during
the poll costs nothing more. When the future keeps that callback, the
driver replaces it at once by one that writes to a pipe of the call's own
(os.write on its write end), opened then, and waits until the loop sees
the pipe readable; then it polls again. The loop watches the read end only
while the task waits; the write end is closed once no poll keeps the
callback that writes to it (the future freed, or the answer thread's poll
replacing the driver's), the read end once the loop no longer watches it
(or the loop is gone or closed; where an interrupt cut the task's own stop
of the watch short, the answer thread has the loop stop it). A call
borrows two descriptors while its task waits, a given-up call none once
the answer thread has polled it and its loop has run, and no pipe is
shared or kept beyond its call.
"""

import asyncio
import collections
import ctypes
import io
import itertools
import os
import sys
import traceback
import weakref

from ._callbacks import SimpleQueue, allocate_lock, handles, keep_for_the_process, start_new_thread, write_report
from ._ffi import ANSWER_CALLBACK, POLL_READY, POLL_WAKE, WRITE_CALLBACK, CallStatus, take

# The poll callbacks: the library's answer goes into the poll's data.
_APPEND = keep_for_the_process(ANSWER_CALLBACK(list.append))  # the code into a list
_PUT = keep_for_the_process(ANSWER_CALLBACK(SimpleQueue.put))  # the code into a queue
_WRITE = keep_for_the_process(WRITE_CALLBACK(os.write))  # the code as a byte into a pipe

# A new pipe (`_open_pipe`), its ends non-blocking where one call of the
# system can do that.
if hasattr(os, "pipe2"):
    _PIPE = (os.pipe2, ((os.O_NONBLOCK | os.O_CLOEXEC,),))
else:
    _PIPE = (os.pipe, ((),))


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

# weakref -> the record the answer thread finishes once the weakref's
# object is gone (see the module's docstring). Reset in a forked child: what
# the parent's objects hold belongs to the parent's library.
_guards = {}


def _clear_guards():
    _guards.clear()


os.register_at_fork(after_in_child=_clear_guards)


def guard(obj, record):
    """Has the answer thread finish `record` once `obj` is collected (unless
    `unguard` came first). Returns the key for `unguard`."""
    key = weakref.ref(obj, _answers.give_up)
    _guards[key] = record
    return key


def unguard(key):
    """Forgets a guard; its weakref dies here, so its callback never runs."""
    _guards.pop(key, None)


def guarded():
    """The records guarded now."""
    return list(_guards.values())


def _give_back_each(owner, give_back, *extra):
    """Gives back every item of the list `owner`, the last first, as
    `give_back(item, *extra)`. `give_back` is a C function: each item is
    taken out of the list and given back in one step of C code, so an
    interrupt lands before it or after it, never between (an item taken
    out and not given back would be lost; one given back and left in would
    be given back twice). A false item (a failed constructor's handle 0) is
    only taken out. Only on the answer thread, or where no other thread can
    use `owner`."""
    while owner:
        collections.deque(map(give_back, filter(None, map(owner.pop, (-1,))), *map(itertools.repeat, extra)), 0)


class _Arguments:
    """The record of what one export of the library is given, from the
    first thing taken for it. Each list records one hand-over and is filled
    together with it, so the record tells the truth whatever interrupts its
    caller; a caller interrupted at any point hands the record to the answer
    thread, which calls `advance`.

    `references` (references of library objects taken for the export,
    given back with `release_reference`), `arguments` (argument buffers)
    and `lent` (handler handles) belong to the record until `exported`
    holds what the export returned: from then on the library owns them.
    What a constructor returned (in `exported`) is freed with
    `release_created` unless the object made from it was returned to its
    caller. A new object shares its handle's list with the record, so the
    handle is either still in it, or freed, never both."""

    __slots__ = ("lib", "process", "references", "release_reference", "arguments", "lent", "exported",
                 "release_created")

    def __init__(self, lib, release_reference=None, release_created=None):
        if not _answers.threads:
            _answers.start()
        self.lib = lib
        self.process = ThisProcess.current
        self.references = []
        self.release_reference = release_reference
        self.arguments = []
        self.lent = []
        self.exported = []
        self.release_created = release_created

    def export(self, fn, *args):
        """Calls the export `fn` with `args` and records what it returned."""
        take(self.exported, fn, *args)

    def advance(self):
        """On the answer thread: gives back what the record still owns."""
        if self.process is not ThisProcess.current:
            return  # a parent's: its library owns it
        if self.exported:
            if self.release_created is not None:
                _give_back_each(self.exported, self.release_created, None)
            return
        _give_back_each(self.references, self.release_reference, None)
        _give_back_each(self.arguments, self.lib.ffi_vesk_py_buffer_free, None)
        _give_back_each(self.lent, handles.take_back, None)


class Reference:
    """The one reference of a library object that a LibraryObject owns:
    `owned` holds its handle until it is freed, by close(), by the answer
    thread once the object is collected unclosed, or at exit. `lock` is the
    object's: a call reads and clones the handle under it."""

    __slots__ = ("process", "owned", "free", "lock")

    def __init__(self, owned, free):
        self.process = ThisProcess.current
        self.owned = owned
        self.free = free
        self.lock = allocate_lock()

    def release(self, status_ref=None):
        """Frees the reference unless it was; True if this call freed it."""
        if self.process is not ThisProcess.current:
            return False  # the parent's reference: its library frees it
        with self.lock:
            # Taken out and freed with no point in between where an
            # interrupt could land (the next is as the free returns).
            handle, self.owned[:] = self.owned[:], ()
            if handle:
                self.free(handle[0], status_ref)
        return bool(handle)

    def advance(self):
        self.release()


class _Answer:
    """The data of the answer thread's waiting poll of a given-up call: the
    library's answer puts it into the thread's inbox. `token` is the list of
    the list.append poll that the waiting poll replaced: a wake that reaches
    it came while the waiting poll looked at the future, and is the answer
    the waiting poll would otherwise wait for in vain."""

    __slots__ = ("call", "token")

    def __init__(self, call, token):
        self.call = call
        self.token = token

    def woken(self):
        return bool(self.token) and self.token[0] != POLL_READY


def _weak(loop):
    """A reference to `loop` that does not keep it alive (a strong one for a
    loop type without weak references)."""
    try:
        return weakref.ref(loop)
    except TypeError:
        return lambda: loop


class _Call(_Arguments):
    """The record of one call of a future family: its arguments (as for any
    export), then its future (`exported`) and how far it went: `completed`
    holds what complete returned (with `status`), `released` is filled once
    the result's or error's buffer went back, and `freed` once the future
    was freed.

    One driver at a time: the call's task polls, completes and frees its
    future holding `lock`, and a hand-over that does not come from the task
    itself (its loop closed or gone, the exit) sets `given_up` holding it
    too, so the two cannot interleave; from then on only the answer thread
    drives the call. A driver that hands its own call over never polls it
    again.

    The objects a poll's callback acts on stay here until no callback of
    the library can reach them: `answers` (the blocking driver's queue),
    `tokens` (the lists of list.append polls), and `ends`, the asyncio
    driver's pipe: its read end, a FileIO, and its write end's descriptor,
    taken out of the list as it is closed. The write end is closed once the
    future is freed or the answer thread's poll has replaced the driver's
    (`rerouted`), the read end after it, once no loop watches it:
    `watched` is not empty while the loop may watch it, `watch` refers
    (weakly) to the watch of the task waiting for it. `loop` refers weakly
    to the loop of an asyncio call: a call never keeps its loop alive.
    `awaited` is the answer thread's waiting poll."""

    __slots__ = ("family", "completed", "status", "released", "freed", "answers", "ends", "watched", "watch",
                 "loop", "tokens", "given_up", "rerouted", "awaited", "guard", "lock")

    def __init__(self, family, handle=None, release_reference=None):
        super().__init__(family.buffers.lib, release_reference)
        self.family = family
        if handle is not None:
            self.exported.append(handle)
        self.completed = []
        self.status = None
        self.released = []
        self.freed = []
        self.answers = None
        self.ends = []
        self.watched = []
        self.watch = None
        self.loop = None
        self.tokens = []
        self.given_up = False
        self.rerouted = False
        self.awaited = None
        self.guard = None
        self.lock = allocate_lock()

    def check_driver(self):
        """Before the driver polls: the call is still its own to drive."""
        if self.given_up:
            raise RuntimeError("the call was handed over: its event loop was closed or the process is exiting")
        if self.process is not ThisProcess.current:
            raise RuntimeError("the call was started before this process was forked; "
                               "only the process that started it gets its answer")

    def hand_over(self):
        """Hands the call to the answer thread from outside its task, which
        can no longer run it: once the task's poll under way, if any, has
        returned, the task finds the call handed over."""
        with self.lock:
            self.given_up = True
        _answers.give_up(self)

    def pipe_for_a_poll(self, token):
        """Before a pipe poll: the write end its callback writes to; the
        pipe is opened the first time, else emptied of the bytes of earlier
        pipe polls (all answered)."""
        if self.ends:
            self.ends[0].read(64)
        else:
            _open_pipe(self)
        return self.ends[1]

    def loop_ended(self):
        """Whether the call's event loop is gone or closed."""
        loop = self.loop()
        return loop is None or loop.is_closed()

    def stop_watching(self, loop):
        """On the loop's thread: the loop no longer watches the read end. A
        forked child's call leaves the watch alone: it shares it with the
        parent, whose loop it is. Idempotent."""
        if self.process is ThisProcess.current:
            if self.watched and not loop.is_closed():
                loop.remove_reader(self.watched[0])
            del self.watched[:]

    def unwatch(self, loop):
        """Run by the loop for the answer thread: stops the watch, then gives
        the call back so that its read end is closed. A watch whose task
        still waits is left in place: the task, woken by the answer
        thread's poll, stops it as it resumes."""
        watch = self.watch and self.watch()
        if watch is not None and watch.task is not None and not watch.left and not watch.task.done():
            return
        self.stop_watching(loop)
        _answers.give_up(self)

    def free_future(self):
        if not self.freed:
            take(self.freed, self.family.free, self.exported[0])
        self.let_go()

    def let_go(self):
        """Once the future is freed no callback of the library acts on the
        call's objects any more: drops them and closes the pipe. Idempotent."""
        self.answers = None
        del self.tokens[:]
        self.close_pipe()

    def close_pipe(self):
        """Closes the ends of the call's pipe that nothing uses any more: the
        write end once no poll of the library keeps the callback that writes
        to it, then the read end once no loop watches it (a loop watching a
        closed descriptor would watch whatever file gets its number next).
        Idempotent. While a loop that is not closed may still watch it (an
        interrupt cut the task's own stop short), the loop is asked to stop
        watching it and to give the call back; a loop that never runs again
        keeps the read end until the loop and the call are collected."""
        ends = self.ends
        if len(ends) == 2 and (self.freed or self.rerouted):
            # Taken out and closed in one step of C code: closed once.
            collections.deque(map(os.close, map(ends.pop, (-1,))), 0)
        if len(ends) == 1:
            loop = self.loop() if self.watched else None
            if loop is None or loop.is_closed():
                ends[0].close()
            else:
                try:
                    loop.call_soon_threadsafe(self.unwatch, loop)
                except RuntimeError:  # closed meanwhile: it watches nothing
                    ends[0].close()

    def advance(self, answer=None):
        """On the answer thread: takes the given-up call one step further.
        Gives back arguments that never reached the library, polls a call
        still running until its answer, releases the outcome, frees the
        future and lets go of what its callbacks used; closes its pipe as
        soon as nothing uses it. While a poll of the thread waits for its
        answer, only that `answer`, or a wake that reached the list.append
        poll it replaced, advances the call. Any step may be taken again,
        with the same end."""
        if self.process is not ThisProcess.current:
            return  # a parent's call
        self.given_up = True
        self.close_pipe()
        awaited = self.awaited
        if awaited is not None and answer is not awaited and not awaited.woken():
            return  # the answer of the thread's waiting poll advances it
        if not self.exported:
            super().advance()  # the export never ran
            return
        if not self.freed and self in running_calls:
            if not self._poll_until_waiting():
                return  # the answer comes to the inbox
            running_calls.discard(self)
        self.family.release_outcome(self)
        self.free_future()  # or, freed already, only lets go
        self.awaited = None

    def _poll_until_waiting(self):
        """Polls until Ready (True) or until the future keeps a callback that
        answers into the answer thread's inbox (False). The first poll
        replaces a driver's kept callback, which the library then answers:
        from then on the library writes to no pipe of the call."""
        while True:
            polled = _poll_twice(self, _answers.notify, self._awaiting)
            if polled is None:
                return False
            if polled == POLL_READY:
                return True

    def _awaiting(self, token):
        """Before the thread's waiting poll: the driver's callback was
        replaced, so the pipe can close; the waiting poll's data."""
        self.rerouted = True
        self.close_pipe()
        self.awaited = answer = _Answer(self, token)
        return answer


def _poll_twice(call, callback, prepare):
    """One round of polling `call`: with list.append first, so that an
    answer given during the poll costs nothing more; when the future keeps
    that callback, a second poll replaces it with `callback`, whose data
    `prepare(token)` makes. Returns POLL_READY, POLL_WAKE (woken: poll
    again) or None (the future keeps `callback`, which the library answers
    once the worker has). A wake that reaches the first poll's list during
    the second came as the second looked at the future, before it kept its
    callback: the answer the second would wait for in vain, so POLL_WAKE."""
    family, handle = call.family, call.exported[0]
    token = []
    call.tokens.append(token)
    family.poll(handle, _APPEND, token)
    if token:
        return token[0]
    family.poll(handle, callback, prepare(token))
    if token and token[0] != POLL_READY:
        return POLL_WAKE
    return None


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
        """Completes the answered call, gives its outcome's buffer back,
        frees its future and returns its result or raises the status's
        exception."""
        call.status = status = CallStatus()
        take(call.completed, self._complete, call.exported[0], ctypes.byref(status))
        outcome = self._outcome_buffer(call)
        data = self.buffers.read(outcome) if outcome is not None else None
        self.release_outcome(call)
        call.free_future()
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
        """Gives back the completed call's buffer unless that was done."""
        if call.completed and not call.released:
            outcome = self._outcome_buffer(call)
            if outcome is not None:
                take(call.released, self.buffers.lib.ffi_vesk_py_buffer_free, outcome, None)


class _AnswerThread:
    """The module's thread, which finishes what drivers and the collector
    hand over. Its inbox takes a record to finish (`give_up`, any record
    with an `advance` method), `(family, handle)` for a future whose driver
    was interrupted before it made its record, a weakref of `guard`, and
    the `_Answer` of its own waiting poll of a given-up call.

    It is a thread of its own because a poll's answer may come from a
    worker thread under a library lock, where a future must not be freed;
    and because no KeyboardInterrupt is ever raised there."""

    def __init__(self):
        self._new_inbox()
        os.register_at_fork(after_in_child=self._new_inbox)

    def _new_inbox(self):
        # Also in a forked child, where the parent's threads are gone and
        # the parent's calls can never be answered: a new inbox, nothing
        # counted, and the thread started only once the child makes a call
        # of its own (a child that makes none starts no thread).
        running_calls.clear()
        self._inbox = SimpleQueue()
        # Methods of a queue written in C: a driver's `except` hands its
        # call over with no Python code in between, and a worker's answer
        # goes into the inbox without running Python code.
        self.give_up = self._inbox.put
        self.notify = keep_for_the_process(ANSWER_CALLBACK(self._inbox.put))
        self.threads = []  # the thread's id once started
        self._starting = allocate_lock()

    def start(self):
        """Starts the thread unless it runs. `start_new_thread` starts it and
        its id is recorded in one step, so no interrupt can leave a thread
        started and unrecorded (a second one would share the inbox) or
        recorded and not started."""
        with self._starting:
            if not self.threads:
                take(self.threads, start_new_thread, self._serve, (self._inbox, [], []))

    def _serve(self, inbox, held, failed):
        """The thread's loop. `held` holds the item in hand, taken from the
        inbox in one step and dropped once it has been taken all the way.

        An interrupt (an exception that is not an Exception, such as a
        KeyboardInterrupt aimed at the thread) cut the handling short: it is
        reported and the item taken again. An Exception is a fault, of this
        module or of what a caller handed over: the item is taken once more
        (`failed` holds it meanwhile; the fault may have been an
        asynchronous exception of that class), and should it fail again the
        thread reports it and goes on with the next item, leaving what that
        one still holds. So a fault never makes the thread spin, nor keeps
        the items behind it waiting.

        An exception that lands outside the inner `try` (while the thread
        reports one, or as it goes back to serving) ends this thread in the
        `finally`, whose first step starts another on the same inbox with
        the same item in hand: the only point where a further exception
        could land there is as that start returns, once the new thread
        runs."""
        try:
            while True:
                try:
                    while True:
                        if not held:
                            take(held, inbox.get)
                        self._take(held)
                        held.pop()
                        del failed[:]
                except Exception:
                    if held and failed and failed[0] is held[-1]:
                        write_report("vesk_py: the answer thread gave up an item that failed twice:\n"
                                     + traceback.format_exc())
                        held.pop()
                        del failed[:]
                    else:
                        failed[:] = held[-1:]
                except BaseException:
                    write_report("vesk_py: the answer thread was interrupted:\n" + traceback.format_exc())
        finally:
            self.threads[:] = (start_new_thread(self._serve, (inbox, held, failed)),)

    @staticmethod
    def _take(held):
        """Takes the item in hand one step further. Every step may be taken
        again (after an asynchronous exception) with the same end."""
        item = held[-1]
        if type(item) is _Answer:
            item.call.advance(item)  # ignored unless it answers the poll the call waits on
        elif type(item) is weakref.ReferenceType:
            record = _guards.get(item)
            if record is not None:
                record.advance()
                del _guards[item]
        elif type(item) is tuple:
            if _future_error(None, *item) is None:  # else no future: a caller's mistake, dropped
                held[-1] = _Call(*item)  # a future never polled: freed at once
                held[-1].advance()
        else:
            item.advance()


def _wake_the_parents_calls():
    """In a forked child: wakes each task that waits for the answer of a
    call started before the fork, which then fails with the call's error at
    once. The answer would reach the parent, which shares the pipe and the
    loop's watch of it, and may read it first or stop the watch first."""
    for call in running_calls:
        watch = call.watch and call.watch()
        if watch is not None and not watch.waiter.done():
            try:
                watch.waiter.set_result(None)
            except Exception:  # its loop was closed: no task of it runs again
                pass


os.register_at_fork(after_in_child=_wake_the_parents_calls)
_answers = _AnswerThread()


def hand_over_stranded_calls(at_exit=False):
    """Hands the answer thread each call awaited on an event loop that is
    closed, or (`at_exit`) not running: its task can no longer drive it.
    Once the worker has answered, the call is freed and lets its agent go,
    as a given-up one does. Its task, should it ever run or be collected,
    finds the call handed over."""
    for call in list(running_calls):
        if call.loop is None:
            continue  # a blocking driver's
        loop = call.loop()
        if loop is None or loop.is_closed() or (at_exit and not loop.is_running()):
            call.hand_over()


def finish_blocking(call):
    """Drives an exported call on the calling thread until its answer, then
    completes and frees it. The caller hands the call to `_answers` if this
    raises."""
    family, handle = call.family, call.exported[0]
    call.answers = answers = SimpleQueue()
    running_calls.add(call)
    while True:
        call.check_driver()
        family.poll(handle, _PUT, answers)
        if answers.get() == POLL_READY:
            break
    running_calls.discard(call)
    return family.finish(call)


NEEDS_A_LOOP = ("this call needs a running asyncio event loop; from trio, anyio or a coroutine driven by hand, "
                "run it in a thread with asyncio.run, for example "
                "trio.to_thread.run_sync(lambda: asyncio.run({call}))")
INHERITED_LOOP = ("this call needs a running asyncio event loop of this process; the one running here is the "
                  "parent's, inherited as the process forked, and runs nothing for this process: "
                  "run the call with an event loop of this process's own, for example asyncio.run({call}), "
                  "or fork outside a running event loop")


def _inside_an_inherited_loop():
    """Whether an asyncio event loop runs on this thread's stack although
    asyncio finds none running: it runs for the process that forked this
    one (asyncio tells a loop's process by its id)."""
    frame = sys._getframe(1)
    while frame is not None:
        if frame.f_code is asyncio.BaseEventLoop.run_forever.__code__:
            return True
        frame = frame.f_back
    return False


def _running_loop(call_text):
    """The running asyncio event loop, or the RuntimeError that says how to
    reach one (`call_text` names the call as its caller wrote it)."""
    try:
        return asyncio.get_running_loop()
    except RuntimeError:
        text = INHERITED_LOOP if _inside_an_inherited_loop() else NEEDS_A_LOOP
        raise RuntimeError(text.format(call=call_text)) from None


async def finish_async(call, call_text):
    """Drives an exported call from asyncio until its answer without
    blocking the loop, then completes and frees it. The caller hands the
    call to `_answers` if this raises (the task cancelled included).

    Each round polls twice (`_poll_twice`): with list.append, then, when
    the future keeps that callback, with one that writes to the call's pipe
    (opened the first time), and the task waits until the loop sees the
    pipe readable. Whatever the pipe holds is read before each pipe poll,
    so the task waits only for that poll's byte. The task polls, completes
    and frees holding the call's lock (see _Call)."""
    loop = _running_loop(call_text)
    call.loop = _weak(loop)
    running_calls.add(call)
    while True:
        with call.lock:
            call.check_driver()
            polled = _poll_twice(call, _WRITE, call.pipe_for_a_poll)
            if polled == POLL_READY:
                running_calls.discard(call)
                return call.family.finish(call)
        if polled is None:
            await _readable(loop, call)
        else:
            await asyncio.sleep(0)  # woken during the poll: let other tasks run, then poll again


def _open_pipe(call):
    """Opens the call's pipe into `call.ends` in one step of C code: the
    read end as a FileIO, which closes its descriptor as it goes even if
    nothing else does, and the write end's descriptor, which the library's
    callback writes to and the call closes itself once no poll keeps that
    callback. The read end does not block: the task reads what is there."""
    fds = itertools.chain.from_iterable(itertools.starmap(*_PIPE))
    call.ends.extend(itertools.starmap(type.__call__, zip((io.FileIO, int), fds)))
    if _PIPE[0] is os.pipe:
        os.set_blocking(call.ends[0].fileno(), False)


class _Watch:
    """A task's watch of its call's read end while it waits for a pipe
    poll's byte (`_readable`). The loop calls `on_readable` for as long as
    the read end is readable and the watch is in place; the task stops the
    watch as its coroutine leaves the wait (`left` is then filled), however
    it leaves it.

    The first call wakes the task. A later call while the coroutine has not
    left the wait (and its task has not ended) cannot tell whether the task's wake-up is only still
    queued (an interrupt in the loop's own pass can leave the watch's
    handle queued, and the next pass queues it again) or was lost (an
    interrupt in asyncio's scheduling of it, or in the pass that was to run
    it, or in the step it ran), so it queues a `rescue`, which decides when
    it runs: after everything queued before it, the wake-up included if it
    was queued. A coroutine that has still not left the wait then lost its
    wake-up, and the rescue runs it, in the same step as it checks: a task
    is stepped once per wake. The wake-up is read from the waiter's
    callbacks (copied: a pure-Python future empties its list as it is done)
    as the task starts waiting (`record`, queued just before it waits) and
    as the watch first fires, so a task cancelled as it waits is rescued
    too, and ends with CancelledError.

    Called once the coroutine has left the wait (an interrupt cut its own
    stop short), or with no wake-up to rescue it with, the watch stops
    itself; the answer thread closes the read end once the call is its own.
    A task that never leaves the wait (its step lost inside asyncio with no
    wake-up of this watch to run again) keeps its call until it or its loop
    is gone.

    Only the loop refers to the watch (its reader callback and queued
    handles), never the task's frames: the watch refers to the task, and
    the collector, closing a call's coroutines in its own order, must not
    drop the task's last reference while it closes an inner one (the task
    would then close its outer coroutine amid that)."""

    __slots__ = ("call", "waiter", "task", "fd", "wakeups", "left", "__weakref__")

    def __init__(self, call, waiter, task, fd, left):
        self.call = call
        self.waiter = waiter
        self.task = task
        self.fd = fd
        self.wakeups = ()
        self.left = left

    def record(self):
        """Keeps how the waiter wakes the task, unless kept already (nothing
        for a coroutine that no task drives). A pure-Python task whose step
        was cut short before it added its wake-up to the waiter is woken
        through its own method."""
        if not self.wakeups and self.task is not None:
            self.wakeups = tuple(self.waiter._callbacks or ())
            if not self.wakeups and hasattr(self.task, "_Task__wakeup"):
                self.wakeups = ((self.task._Task__wakeup, self.task._context),)

    def on_readable(self):
        waiter = self.waiter
        if not waiter.done():
            self.record()
            waiter.set_result(None)
        elif self.call.process is not ThisProcess.current:
            return  # a parent's call: the watch is the parent's (see stop_watching)
        elif self.wakeups and not self.left and not self.task.done():
            waiter.get_loop().call_soon(self.rescue)
        else:
            self.call.stop_watching(waiter.get_loop())

    def rescue(self):
        """Runs the task's wake-up unless the coroutine has left the wait
        since the rescue was queued, or the task ended without it (an
        interrupt as a pure-Python task's step returns ends the task with
        its coroutine still waiting). Once: a wake-up that does not resume
        the task (asyncio's own state broken, say) is not run again, and
        the watch stops at its next call."""
        if self.wakeups and not self.left and not self.task.done():
            wakeups, self.wakeups = self.wakeups, ()
            for wakeup, context in wakeups:
                context.run(wakeup, self.waiter)


async def _readable(loop, call):
    """Waits until the call's read end is readable: its poll has been
    answered. However the coroutine leaves the wait (resumed, a cancel or
    an interrupt thrown in, an interrupt before it waited), it fills
    `left` and stops the watch; closed as it waits (by the collector, with
    its loop), it leaves the loop alone."""
    fd = call.ends[0].fileno()
    waiter = loop.create_future()
    left = []
    closed = False
    try:
        task = asyncio.current_task(loop)
        watch = _Watch(call, waiter, task, fd, left)
        call.watch = weakref.ref(watch)  # for a forked child (_wake_the_parents_calls)
        call.watched.append(fd)  # from here on the loop may watch it
        loop.add_reader(fd, watch.on_readable)
        loop.call_soon(watch.record)
        del watch, task  # the loop's alone (see _Watch)
        await waiter
    except GeneratorExit:
        closed = True
        raise
    finally:
        left.append(True)
        if not closed:
            call.stop_watching(loop)
    call.check_driver()  # a forked child's task fails here


def _future_error(driver, family, handle):
    """The TypeError (ValueError for a handle out of range) that `driver`
    raises for arguments that are no future family and handle; None for
    ones that are. A coroutine passed as the family, as in
    `vesk_py.wait(agent.run(...))`, is told how to run one."""
    if asyncio.iscoroutine(family):
        return TypeError(f"vesk_py.{driver} drives the future handle of an export called by hand, not a coroutine; "
                         f"run a coroutine such as agent.run(...) with asyncio.run(...), or await it in a coroutine")
    if not isinstance(family, FutureFamily):
        return TypeError(f"vesk_py.{driver}: the family must be a FutureFamily, such as vesk_py.futures[\"buffer\"], "
                         f"not {type(family).__name__}")
    if not isinstance(handle, int):
        return TypeError(f"vesk_py.{driver}: the handle must be an int, not {type(handle).__name__}")
    if not 0 <= handle < 1 << 64:
        return ValueError(f"vesk_py.{driver}: the handle must be from 0 to 2**64 - 1, not {handle}")
    return None


def _future_call(driver, family, handle):
    """The record of a future handed to `driver`, once its arguments are
    checked. A rejected coroutine is closed (nothing of it ran), so that it
    is not reported as never awaited."""
    error = _future_error(driver, family, handle)
    if error is not None:
        if asyncio.iscoroutine(family):
            family.close()
        raise error
    return _Call(family, handle)


def wait(family, handle=None):
    """Drives the future `handle` of `family` on the calling thread; returns
    its result or raises VeskError / CallCancelledError. For future handles
    that a host gets from an export it calls by hand (no method of this
    module returns one; a plain thread calls a method with its own
    asyncio.run(...)). Arguments that are no family and handle raise
    TypeError at once, and nothing is polled. The handle belongs to the
    driver from its first statement and is freed in every case: at once,
    or, when the wait is interrupted, by the answer thread once the worker
    has answered (running_calls)."""
    call = None
    try:
        call = _future_call("wait", family, handle)
        return finish_blocking(call)
    except BaseException:
        _answers.give_up(call or (family, handle))
        raise


def wait_async(family, handle=None):
    """A coroutine that drives the future from asyncio without blocking the
    loop; it returns the result or raises VeskError / CallCancelledError.
    Arguments are checked as for `wait`, at once. The handle is freed in
    every case, also when the coroutine never runs (its task cancelled
    before it started, or never awaited): the answer thread frees it once
    the coroutine is gone.

    Cancelling the awaiting task raises CancelledError in it at once,
    without waiting for the worker. The first poll has sent the request: it
    stays with the worker, which carries it out and discards the reply; the
    call still counts as running until then, and the answer thread frees
    its future after (running_calls)."""
    call = None
    try:
        call = _future_call("wait_async", family, handle)
        coroutine = _drive(call)
        call.guard = guard(coroutine, call)
        return coroutine
    except BaseException:
        _answers.give_up(call or (family, handle))
        raise


async def _drive(call):
    try:
        unguard(call.guard)  # from here on the coroutine itself hands the call over
        call.guard = None
        return await finish_async(call, "vesk_py.wait_async(...)")
    except BaseException:
        _answers.give_up(call)
        raise
