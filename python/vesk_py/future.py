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
- The answer thread, not the main thread, finishes what was handed over,
  from whatever state the record shows: it gives back arguments that never
  reached the library, polls a call still running until the worker has
  answered, releases the outcome, frees the future and closes the call's
  pipe as soon as nothing uses it. Every such step is idempotent, so a
  record handed over twice, or half finished by its driver, ends the same.
  Whatever is raised in the thread, the item in hand is taken again, never
  dropped; an exception that lands outside its loop's `try` ends the
  thread, whose `finally` first starts another on the same inbox with the
  same item in hand.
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
- The wake of an asyncio call is level-triggered (`_Watch`): the loop
  calls the watch for as long as the call's pipe is readable and the watch
  is in place, and only the task, as it resumes, stops the watch. An
  interrupt in the watch, or in the loop's scheduling of the task, leaves
  it to fire again; called again while the task still waits, it wakes the
  task again.
- A call never keeps its event loop alive. A loop closed or dropped with a
  call's task pending drops the task; the collector, meeting it, closes
  its coroutine, whose `except` hands the call over. Closing the object,
  or the exit, hands over every call whose loop is gone or closed (a task
  a program keeps can hold its call until then).

An asyncio driver polls with list.append first, so an answer given during
the poll costs nothing more. When the future keeps that callback, the
driver replaces it at once by one that writes to a pipe of the call's own
(os.write on its write end), opened then, and waits until the loop sees
the pipe readable; then it polls again. The loop watches the read end only
while the task waits; the write end is closed once no poll keeps the
callback that writes to it (the future freed, or the answer thread's poll
replacing the driver's), the read end once the loop no longer watches it
(or the loop is gone or closed). A call borrows two descriptors while its
task waits, a given-up call none once the answer thread has polled it,
and no pipe is shared or kept beyond its call.
"""

import asyncio
import collections
import ctypes
import io
import itertools
import os
import queue
import _thread
import traceback
import weakref

from ._callbacks import handles, keep_for_the_process, write_report
from ._ffi import ANSWER_CALLBACK, POLL_READY, POLL_WAKE, WRITE_CALLBACK, CallStatus, take

# The poll callbacks: the library's answer goes into the poll's data.
_APPEND = keep_for_the_process(ANSWER_CALLBACK(list.append))  # the code into a list
_PUT = keep_for_the_process(ANSWER_CALLBACK(queue.SimpleQueue.put))  # the code into a queue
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
        self.lock = _thread.allocate_lock()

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
    `given_up` is set once the answer thread finishes the call: its driver
    never polls it again. `awaited` is the answer thread's waiting poll."""

    __slots__ = ("family", "completed", "status", "released", "freed", "answers", "ends", "watched", "watch",
                 "loop", "tokens", "given_up", "rerouted", "awaited", "guard")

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

    def check_driver(self):
        """Before the driver polls: the call is still its own to drive."""
        if self.given_up:
            raise RuntimeError("the call was handed over: its event loop was closed or the process is exiting")
        if self.process is not ThisProcess.current:
            raise RuntimeError("the call was started before this process was forked; "
                               "only the process that started it gets its answer")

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
        Idempotent. Else the loop may still watch the read end: it is
        readable, and the loop's callback stops the watch and hands the call
        back here; or, should the loop be closed or dropped first, the read
        end closes itself as the call is collected."""
        ends = self.ends
        if len(ends) == 2 and (self.freed or self.rerouted):
            # Taken out and closed in one step of C code: closed once.
            collections.deque(map(os.close, map(ends.pop, (-1,))), 0)
        if len(ends) == 1 and (not self.watched or self.loop_ended()):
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
        self._inbox = queue.SimpleQueue()
        # Methods of a queue written in C: a driver's `except` hands its
        # call over with no Python code in between, and a worker's answer
        # goes into the inbox without running Python code.
        self.give_up = self._inbox.put
        self.notify = keep_for_the_process(ANSWER_CALLBACK(self._inbox.put))
        self.threads = []  # the thread's id once started
        self._starting = _thread.allocate_lock()

    def start(self):
        """Starts the thread unless it runs. `_thread.start_new_thread`
        starts it and its id is recorded in one step, so no interrupt can
        leave a thread started and unrecorded (a second one would share the
        inbox) or recorded and not started."""
        with self._starting:
            if not self.threads:
                take(self.threads, _thread.start_new_thread, self._serve, (self._inbox, []))

    def _serve(self, inbox, held):
        """The thread's loop. `held` holds the item in hand, taken from the
        inbox in one step and dropped only once it has been taken all the
        way: whatever is raised while it is taken (a fault of this module,
        an asynchronous exception), the item is taken again, never dropped.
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
                except BaseException:
                    write_report("vesk_py: the answer thread was interrupted:\n" + traceback.format_exc())
        finally:
            self.threads[:] = (_thread.start_new_thread(self._serve, (inbox, held)),)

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
        if watch is not None:
            try:
                watch.wake()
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
            call.given_up = True
            _answers.give_up(call)


def finish_blocking(call):
    """Drives an exported call on the calling thread until its answer, then
    completes and frees it. The caller hands the call to `_answers` if this
    raises."""
    family, handle = call.family, call.exported[0]
    call.answers = answers = queue.SimpleQueue()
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
                "trio.to_thread.run_sync(lambda: asyncio.run(agent.run(...)))")


def _running_loop():
    """The running asyncio event loop, or the RuntimeError that says how to
    reach one."""
    try:
        return asyncio.get_running_loop()
    except RuntimeError:
        raise RuntimeError(NEEDS_A_LOOP) from None


async def finish_async(call):
    """Drives an exported call from asyncio until its answer without
    blocking the loop, then completes and frees it. The caller hands the
    call to `_answers` if this raises (the task cancelled included).

    Each round polls twice (`_poll_twice`): with list.append, then, when
    the future keeps that callback, with one that writes to the call's pipe
    (opened the first time), and the task waits until the loop sees the
    pipe readable. Whatever the pipe holds is read before each pipe poll,
    so the task waits only for that poll's byte."""
    loop = _running_loop()
    call.loop = _weak(loop)
    running_calls.add(call)
    while True:
        call.check_driver()
        polled = _poll_twice(call, _WRITE, call.pipe_for_a_poll)
        if polled == POLL_READY:
            break
        if polled is None:
            await _readable(loop, call)
        else:
            await asyncio.sleep(0)  # woken during the poll: let other tasks run, then poll again
    running_calls.discard(call)
    return call.family.finish(call)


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
    the read end is readable and the watch is in place, so the wake is
    level-triggered: an interrupt anywhere in it, or in the loop's
    scheduling of the task, leaves the watch to fire again. The task stops
    the watch itself as it resumes (`resumed`)."""

    __slots__ = ("call", "waiter", "task", "fd", "wakeups", "resumed", "__weakref__")

    def __init__(self, call, waiter, task, fd):
        self.call = call
        self.waiter = waiter
        self.task = task
        self.fd = fd
        self.wakeups = None
        self.resumed = False

    def wake(self):
        """Wakes the task (it polls again) unless it was woken."""
        if not self.waiter.done():
            # How the waiter wakes the task, kept to wake it again should
            # the loop's scheduling of it be cut short.
            self.wakeups = self.waiter._callbacks
            self.waiter.set_result(None)

    def on_readable(self):
        """Wakes the task the first time. Called again, the task did not
        resume: if it is still waiting, its wake was lost inside the
        loop's scheduling of it (the loop runs a task woken in one pass
        before any callback of the next), so it is woken again; else it
        ended, or was cancelled, without stopping the watch: the watch
        stops here, and the call goes back to the answer thread, which can
        then close the read end. A call of a parent process only wakes its
        task: the watch, shared with the parent, is the parent's."""
        if not self.waiter.done():
            self.wake()
        elif self.call.process is not ThisProcess.current:
            return
        elif self.wakeups and not self.resumed and self.task is not None and not self.task.done():
            loop = self.waiter.get_loop()
            for wakeup, context in self.wakeups:
                loop.call_soon(wakeup, self.waiter, context=context)
        else:
            self.waiter.get_loop().remove_reader(self.fd)
            del self.call.watched[:]
            _answers.give_up(self.call)


async def _readable(loop, call):
    """Waits until the call's read end is readable: its poll has been
    answered."""
    fd = call.ends[0].fileno()
    watch = _Watch(call, loop.create_future(), asyncio.current_task(loop), fd)
    call.watch = weakref.ref(watch)  # for a forked child (_wake_the_parents_calls)
    call.watched.append(fd)  # from here on the loop may watch it
    loop.add_reader(fd, watch.on_readable)
    try:
        await watch.waiter
    finally:
        watch.resumed = True
        call.watch = None
        # A closed loop watches nothing; a forked child shares its parent's
        # watch, which only the parent may end.
        if call.process is ThisProcess.current:
            if call.watched and not loop.is_closed():
                loop.remove_reader(fd)
            del call.watched[:]
    call.check_driver()  # a forked child's task fails here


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


def wait_async(family, handle):
    """A coroutine that drives the future from asyncio without blocking the
    loop; it returns the result or raises VeskError / CallCancelledError.
    The handle is freed in every case, also when the coroutine never runs
    (its task cancelled before it started, or never awaited): the answer
    thread frees it once the coroutine is gone.

    Cancelling the awaiting task raises CancelledError in it at once,
    without waiting for the worker. The first poll has sent the request: it
    stays with the worker, which carries it out and discards the reply; the
    call still counts as running until then, and the answer thread frees
    its future after (running_calls)."""
    call = None
    try:
        call = _Call(family, handle)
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
        return await finish_async(call)
    except BaseException:
        _answers.give_up(call)
        raise
