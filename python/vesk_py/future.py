"""Driving the library's futures, and giving back everything a call
borrows, whatever interrupts it.

Where an interrupt lands: a signal handler's exception (KeyboardInterrupt)
on the main thread, or an asynchronous exception on the thread it is aimed
at, is raised where that thread's interpreter next checks for one: as a
Python function starts or a generator resumes after `yield` (not a
coroutine after `await`); as a call of a C function returns; at a backward
jump; in a C function that runs signal handlers as it waits (lock
acquires, SimpleQueue.get, time.sleep); anywhere in the Python code the
module calls, asyncio's included; and in finalisers, which the collector
runs inside any step that allocates, on whichever thread.
Never between two steps that are none of these (loads, stores, forward
jumps, entering an `except` or `finally` clause), nor inside a C function
that runs no Python code (the library's exports, list, dict and set
operations, SimpleQueue.put, map, filter and deque over such functions,
os.write and os.close, FileIO's read and close on a pipe).

How a call stays whole:
- What a C function returns is appended to its owner record in the same
  step of C code (`take`), and given back by one step of C code that takes
  it out (`_give_back_each`): a thing is in exactly one place at any point.
- A driver interrupted or cancelled anywhere hands its record to the
  answer thread with one call of a C method (SimpleQueue.put) in its
  `except` clause. So does the collector, through a weakref whose callback
  is that method, for a library object dropped without close() and a
  future whose wait_async coroutine never ran. No finaliser of Python code.
- One driver at a time: a call is handed over once its task can no longer
  run it, by its coroutine as it ends (also as the collector closes it), or
  from outside once its loop is closed or gone, or at exit. The task polls,
  completes and frees holding the call's lock, and a hand-over from outside
  takes that lock too; a driver that finds its call handed over raises.
- The answer thread finishes what was handed over, from whatever state the
  record shows, in idempotent steps: it gives back what never reached the
  library, polls a call still running until the worker has answered,
  releases the outcome, frees the future and closes the pipe once nothing
  uses it. It never spins on an item (`_serve`).
- The library calls each poll's callback exactly once (`Ready` or `Wake`;
  `Ready` when a later poll replaces it or the future is freed), and a
  callback is a C function on the poll's data (list.append,
  SimpleQueue.put, os.write), never Python code (`_poll_twice`). Nothing
  is polled on a timer: a lost answer would hang the call.
- The wake of an asyncio call is level-triggered, and a task is stepped
  once per wake; a wake-up that asyncio lost in its own scheduling of the
  task is given again (`_Watch`). A step that asyncio loses otherwise (a
  task's first step, the one after asyncio.sleep(0), its end, or with
  pure-Python tasks its own bookkeeping) is asyncio's own: its call stays
  with the task until the task or its loop is gone.
- A call never keeps its event loop alive: a loop closed or dropped with a
  call's task pending drops the task, whose coroutine the collector closes;
  closing the object, or the exit, hands over the calls whose loop is gone
  or closed.
- The module's thread, locks and queues are the interpreter's own, whatever
  gevent's monkey-patching did, before or after the import (`_callbacks`).

An asyncio call waits on a pipe of its own, which the library's callback
writes to (os.write): its write end is closed once no poll keeps that
callback, its read end once no loop watches it, on the loop's own thread
where a loop may still (no other thread acts on a loop: `close_pipe`). The
pipe is opened before the request goes out (a call that cannot have one
sends nothing) and closed as the task's await ends, however it ends
(`let_go`); one whose coroutine the collector closes, or whose stop of its
watch an interrupt cut short, is closed once the answer thread has polled
the call and its loop has run, or is closed or gone.
"""

import asyncio
import collections
import ctypes
import io
import itertools
import os
import traceback
import weakref

from ._callbacks import SimpleQueue, allocate_lock, handles, keep_for_the_process, start_new_thread, write_report
from ._ffi import ANSWER_CALLBACK, POLL_READY, POLL_WAKE, WRITE_CALLBACK, CallStatus, take

# The poll callbacks: the library's answer goes into the poll's data.
_APPEND = keep_for_the_process(ANSWER_CALLBACK(list.append))  # the code into a list
_PUT = keep_for_the_process(ANSWER_CALLBACK(SimpleQueue.put))  # the code into a queue
_WRITE = keep_for_the_process(WRITE_CALLBACK(os.write))  # the code as a byte into a pipe

# A new pipe (`_open_pipe`), non-blocking in one call where the system can.
if hasattr(os, "pipe2"):
    _PIPE = (os.pipe2, ((os.O_NONBLOCK | os.O_CLOEXEC,),))
else:
    _PIPE = (os.pipe, ((),))


class ThisProcess:
    """The process as the module knows it: a forked child gets a new marker
    (cheaper to compare than a call of getpid)."""

    current = None

    @classmethod
    def renew(cls):
        cls.current = cls()


ThisProcess.renew()
os.register_at_fork(after_in_child=ThisProcess.renew)

# The calls whose request may have reached the library's worker and whose
# answer has not arrived (the exit tells how many turns it leaves behind):
# added just before the first poll, which sends the request, removed once a
# poll answered Ready (by the answer thread for a given-up call).
running_calls = set()

# weakref -> the record the answer thread finishes once the weakref's
# object is gone; what a forked child inherits is the parent's.
_guards = {}
os.register_at_fork(after_in_child=_guards.clear)


def guard(obj, record):
    """The key of a guard: the answer thread finishes `record` once `obj` is
    collected, unless `unguard(key)` came first."""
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
    `give_back(item, *extra)` (a C function), each taken out and given back
    in one step of C code: no interrupt loses it or gives it back twice. A
    false item (a failed constructor's 0) is only taken out. Only where no
    other thread can use `owner`."""
    while owner:
        collections.deque(map(give_back, filter(None, map(owner.pop, (-1,))), *map(itertools.repeat, extra)), 0)


class _Arguments:
    """The record of what one export of the library is given, each list
    filled together with its hand-over, so that it tells the truth whatever
    interrupts its caller (who hands it to the answer thread: `advance`).
    `references` (given back with `release_reference`), `arguments`
    (buffers) and `lent` (handler handles) are the record's until
    `exported` holds what the export returned, the library's from then on;
    that is freed with `release_created` unless its object, which shares
    the list, reached its caller."""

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
    `owned` holds its handle until it is freed (by close(), the answer
    thread, or the exit); a call reads and clones it under `lock`."""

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


# Weakrefs of given-up calls whose read end a loop may watch (`close_pipe`),
# each taken out by its callback, a C method, as its call is collected.
_left_watched = set()


def _stop_left_watches(loop):
    """On `loop`'s thread, as a call starts: stops the watches left to
    `loop`, and closes the read ends left to a loop since closed or gone (of
    which only whether it is closed is read: a closed loop watches nothing)."""
    for left in list(_left_watched):
        call = left()
        if call is not None:
            its = call.loop()
            if its is loop or its is None or its.is_closed():
                call.stop_watching(its)


class _Answer:
    """The data of the answer thread's waiting poll of a given-up call, put
    into its inbox by the library's answer. A wake that reaches `token` (the
    list.append poll it replaced) is the answer it would wait for in vain."""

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
    """The record of one call: its arguments, then its future (`exported`)
    and how far it went (`completed`, `status`; `released`, the outcome's
    buffer; `freed`). `given_up` is set (under `lock` from outside the task)
    once the answer thread drives it. What a poll's callback acts on stays
    until no callback can reach it: `answers`, `tokens` (of list.append
    polls), `ends` (the pipe's read end, a FileIO, and write end, closed
    once the future is freed or no poll keeps the pipe's callback:
    `rerouted`). `watched` is not empty while a loop may watch the read end;
    `watch` and `loop` are weak; `awaited`, the thread's poll."""

    __slots__ = ("family", "completed", "status", "released", "freed", "answers", "ends", "watched", "watch",
                 "loop", "tokens", "given_up", "rerouted", "awaited", "guard", "lock", "__weakref__")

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
        """Hands the call over from outside its task, after its poll, if any."""
        with self.lock:
            self.given_up = True
        _answers.give_up(self)

    def pipe_for_a_poll(self, token):
        """Before a pipe poll: the pipe emptied of earlier polls' bytes."""
        if len(self.tokens) > 1:  # not the first round's, before which no poll had the pipe
            self.ends[0].read(64)
        return self.ends[1]

    def stop_watching(self, loop):
        """On the loop's thread, or on any for a loop closed or gone (None): the
        loop no longer watches the read end, closed here if the write end is
        (`close_pipe`). In a forked child the watch is left to the parent."""
        if self.process is ThisProcess.current:
            if self.watched and loop is not None and not loop.is_closed():
                loop.remove_reader(self.watched[0])
            del self.watched[:]
            if len(self.ends) == 1:
                self.ends[0].close()
                _left_watched.discard(weakref.ref(self))

    def free_future(self):
        """Frees the future unless it was; as no callback of the library acts
        on the call's objects from then on, drops them and closes the pipe."""
        if not self.freed:
            take(self.freed, self.family.free, self.exported[0])
        self.answers = None
        del self.tokens[:]
        self.close_pipe()

    def close_pipe(self):
        """Closes the ends of the call's pipe that nothing uses any more: the
        write end once no poll keeps the callback that writes to it, the read
        end once no loop watches it (a loop watching a closed descriptor
        would watch the next file with its number; of the loop, only whether
        it is closed is read). One that an open loop may still watch is left
        to that loop's thread (`stop_watching`): a watch in place fires on
        the closed write end, else the module's next call on it (on any, once
        it is closed) comes (`_left_watched`). The thread that empties
        `watched` or closes the write end last closes it (both may)."""
        ends = self.ends
        if len(ends) == 2 and (self.freed or self.rerouted):
            # Taken out and closed in one step of C code: closed once.
            collections.deque(map(os.close, map(ends.pop, (-1,))), 0)
        if len(ends) == 1:
            loop = self.loop() if self.watched else None
            if loop is None or loop.is_closed():  # a closed loop watches nothing
                ends[0].close()
            else:
                _left_watched.add(weakref.ref(self, _left_watched.discard))

    def let_go(self):
        """In the task giving the call up, before the hand-over, unless a loop
        may still watch the read end: closes the pipe once nothing can write to
        it, after a list.append poll that replaces the pipe's callback under the
        library's lock, or the free of an answered future (a call never polled
        is not polled)."""
        if self.watched or self.process is not ThisProcess.current:
            return  # the answer thread's, also for a coroutine that the collector closes as it waits
        with self.lock:
            if self.given_up:
                return
            answered = bool(self.tokens)  # polled, and out of `running_calls`: a poll answered Ready
            if self.tokens and self in running_calls:
                self.tokens.append(token := [])
                self.family.poll(self.exported[0], _APPEND, token)
                answered = token == [POLL_READY]  # with no lock held, the pipe's callback kept
            if answered:  # a wake on its way may call the pipe's callback until the free
                running_calls.discard(self)
                self.free_future()
            self.rerouted = True
            self.close_pipe()

    def advance(self, answer=None):
        """On the answer thread: takes the given-up call one step further
        (see the module's docstring); while the thread's poll waits, only its
        `answer` (or `woken`) does. Any step may be taken again."""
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
        self.free_future()
        self.awaited = None

    def _poll_until_waiting(self):
        """Polls until Ready (True) or until the future keeps a callback that
        answers into the thread's inbox (False). A first poll that keeps its
        callback has replaced a driver's: the library writes to no pipe of the
        call since (one that answers Ready leaves it to the free)."""
        while True:
            polled = _poll_twice(self, _answers.notify, self._awaiting)
            if polled is None:
                return False
            if polled == POLL_READY:
                return True

    def _awaiting(self, token):
        """Before the thread's waiting poll (the pipe can close): its data."""
        self.rerouted = True
        self.close_pipe()
        self.awaited = answer = _Answer(self, token)
        return answer


def _poll_twice(call, callback, prepare):
    """One round of polling `call`: with list.append first, so that an
    answer given during the poll costs nothing more; when the future keeps
    that callback, a second poll replaces it with `callback` (data from
    `prepare(token)`). Returns POLL_READY, POLL_WAKE (poll again, also for a
    wake that reached the first poll's list meanwhile) or None (kept)."""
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
        """Completes the answered call, gives its outcome's buffer back, frees
        its future; returns its result or raises the status's exception."""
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
    hand over (`give_up`): a record with an `advance` method, `(family,
    handle)` of a future whose driver was interrupted before its record, a
    weakref of `guard`, and the `_Answer` of its own waiting poll. Its own
    thread: an answer may come from a worker thread under a library lock,
    where a future must not be freed, and no KeyboardInterrupt is raised."""

    def __init__(self):
        self._new_inbox()
        os.register_at_fork(after_in_child=self._new_inbox)

    def _new_inbox(self):
        # Also in a forked child (the parent's calls are never answered
        # there). The inbox's methods are C: a driver's `except` and a
        # worker's answer put into it without running Python code.
        running_calls.clear()
        self._inbox = SimpleQueue()
        self.give_up = self._inbox.put
        self.notify = keep_for_the_process(ANSWER_CALLBACK(self._inbox.put))
        self.threads = []  # the thread's id once started
        self._starting = allocate_lock()

    def start(self):
        """Starts the thread unless it runs; it is started and its id
        recorded in one step, so no interrupt leaves two threads or none."""
        with self._starting:
            if not self.threads:
                take(self.threads, start_new_thread, self._serve, (self._inbox, [], []))

    def _serve(self, inbox, held, failed):
        """The thread's loop. `held` holds the item in hand, taken from the
        inbox in one step and dropped once taken all the way. An interrupt
        (a KeyboardInterrupt aimed at the thread) is reported and the item
        taken again; an Exception, a fault, takes it once more (`failed`
        holds it meanwhile), then is reported and the item dropped. So no
        fault makes the thread spin, nor keeps the items behind it waiting.
        An exception outside the inner `try` ends the thread in the
        `finally`, which starts another with the same inbox and item."""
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
        elif type(item) is tuple:  # a future never polled: freed at once
            try:
                held[-1] = _future_call("wait", *item)
            except (TypeError, ValueError):
                return  # no future: a caller's mistake
            held[-1].advance()
        else:
            item.advance()


def _wake_the_parents_calls():
    """In a forked child: wakes each task waiting for a call started before
    the fork, to fail at once (its answer goes to the parent, which shares
    the pipe and the watch)."""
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
    closed or gone, or (`at_exit`) not running: no task can drive it."""
    for call in list(running_calls):
        if call.loop is None:
            continue  # a blocking driver's
        loop = call.loop()
        if loop is None or loop.is_closed() or (at_exit and not loop.is_running()):
            call.hand_over()


def finish_blocking(call):
    """Drives an exported call on the calling thread until its answer, then
    completes and frees it; the caller hands it over if this raises."""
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


def _running_loop(call_text):
    """The running asyncio event loop, or the RuntimeError that says how to
    reach one (`call_text()` names the call). A loop that runs on this stack
    though asyncio finds none is the parent's, inherited at a fork."""
    try:
        return asyncio.get_running_loop()
    except RuntimeError:
        inherited = any(frame.f_code is asyncio.BaseEventLoop.run_forever.__code__
                        for frame, _ in traceback.walk_stack(None))
        raise RuntimeError((INHERITED_LOOP if inherited else NEEDS_A_LOOP).format(call=call_text())) from None


async def finish_async(call, call_text):
    """Drives an exported call from asyncio until its answer without
    blocking the loop, then completes and frees it; the caller hands it
    over if this raises. Each round polls twice (`_poll_twice`), the second
    time with the pipe's callback (the pipe emptied first), and the task
    waits until the loop sees the pipe readable."""
    loop = _running_loop(call_text)
    if _left_watched:
        _stop_left_watches(loop)
    call.loop = _weak(loop)
    try:
        _open_pipe(call)  # before the first poll sends the request: a call that cannot have one sends nothing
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
    except GeneratorExit:
        raise  # the collector's close, on whichever thread it runs: nothing is polled or freed there
    except BaseException:
        call.let_go()
        raise


def _open_pipe(call):
    """Opens the call's pipe into `call.ends` in one step of C code: the
    read end as a non-blocking FileIO (which closes its descriptor as it
    goes), and the write end's descriptor, which the call closes."""
    fds = itertools.chain.from_iterable(itertools.starmap(*_PIPE))
    call.ends.extend(itertools.starmap(type.__call__, zip((io.FileIO, int), fds)))
    if _PIPE[0] is os.pipe:
        os.set_blocking(call.ends[0].fileno(), False)


class _Watch:
    """A task's watch of its call's read end while it waits (`_readable`).
    The loop calls `on_readable` while the read end is readable and the
    watch in place; the coroutine stops the watch as it leaves the wait,
    however it leaves it (`left` is then filled).

    The first call wakes the task. A later one while the coroutine has not
    left the wait (nor its task ended) cannot tell whether the task's
    wake-up is still queued (an interrupt in the loop's pass can leave the
    watch's handle queued, and the next pass queue it again) or was lost
    (an interrupt in asyncio's scheduling or running of it), so it queues a
    `rescue`, which decides as it runs, after everything queued before it,
    and runs a lost wake-up itself: a task is stepped once per wake. The
    wake-up is copied from the waiter's callbacks before asyncio moves them
    out: as the watch first fires, and as the waiter is cancelled
    (`_Waiter`). Otherwise the watch stops itself; a task that never leaves
    the wait keeps its call until it or its loop is gone.

    Only the loop refers to the watch, never the task's frames: the watch
    refers to the task, and the collector, closing a call's coroutines in
    its own order, must not drop the task's last reference while it closes
    an inner one (the task would close its outer coroutine amid that)."""

    __slots__ = ("call", "waiter", "task", "fd", "wakeups", "left", "__weakref__")

    def __init__(self, call, waiter, task, fd, left):
        self.call = call
        self.waiter = waiter
        self.task = task
        self.fd = fd
        self.wakeups = ()
        self.left = left

    def record(self):
        """Keeps how the waiter wakes the task, unless kept already (a
        pure-Python task's own method if its step was cut short first)."""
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
        since; once (asyncio's own state may be broken), unless an interrupt
        cut it short before the task resumed: then the next firing's does."""
        if self.wakeups and not self.left:
            wakeups, self.wakeups = self.wakeups, ()
            try:
                for wakeup, context in wakeups:
                    context.run(wakeup, self.waiter)
            except (KeyboardInterrupt, SystemExit):
                if not self.left:
                    self.wakeups = wakeups
                raise


class _Waiter(asyncio.Future):
    """What a task awaits while its call's read end is watched. Cancelled,
    it has its watch record the task's wake-up first: an interrupt as
    asyncio schedules the callbacks it moved out would lose it."""

    __slots__ = ("watch",)

    def cancel(self, msg=None):
        watch = self.watch()
        if watch is not None:
            watch.record()
        return super().cancel(msg)


async def _readable(loop, call):
    """Waits until the call's read end is readable; however the coroutine
    leaves, it fills `left` and stops the watch, but closed as it waits (by
    the collector, with its loop) it leaves the loop alone."""
    fd = call.ends[0].fileno()
    waiter = _Waiter(loop=loop)
    left = []
    closed = False
    try:
        task = asyncio.current_task(loop)
        watch = _Watch(call, waiter, task, fd, left)
        waiter.watch = call.watch = weakref.ref(watch)  # the call's for a forked child (_wake_the_parents_calls)
        call.watched.append(fd)  # from here on the loop may watch it
        loop.add_reader(fd, watch.on_readable)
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


def _future_call(driver, family, handle):
    """The record of a future handed to `driver`; TypeError (ValueError for
    0 or a handle out of range) for arguments that are no family and handle.
    A coroutine, as in `vesk_py.wait(agent.run(...))`, is closed, unrun."""
    if not isinstance(family, FutureFamily):
        if asyncio.iscoroutine(family):
            family.close()
            raise TypeError(f"vesk_py.{driver} drives the future handle of an export called by hand, not a "
                            f"coroutine; run a coroutine such as agent.run(...) with asyncio.run(...), or await it "
                            f"in a coroutine")
        raise TypeError(f"vesk_py.{driver}: the family must be a FutureFamily, such as vesk_py.futures[\"buffer\"], "
                        f"not {type(family).__name__}")
    if not isinstance(handle, int) or type(handle) is bool:
        raise TypeError(f"vesk_py.{driver}: the handle must be an int, not {type(handle).__name__}")
    if not 0 < handle < 1 << 64:
        raise ValueError(f"vesk_py.{driver}: the handle must be from 1 to 2**64 - 1, not {handle}")
    return _Call(family, handle)


def wait(family, handle=None):
    """Drives the future `handle` of `family` on the calling thread; returns
    its result or raises VeskError / CallCancelledError. `family` is the
    `vesk_py.futures` entry of the export's result type, `handle` what an
    export called by hand returned (no method of this module returns one),
    not yet freed: any other number is undefined, as in C (the process may
    crash). Arguments of a wrong type (a bool too) raise TypeError, 0 (never
    a future) ValueError, at once, and stay the caller's; else the handle is
    the driver's and freed in every case: at once, or, when the wait is
    interrupted, by the answer thread once the worker has answered."""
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
    Its family and handle are those of `wait`, checked at once as there.
    The handle is freed in every case, also when the coroutine never runs.
    Cancelling the awaiting task raises CancelledError in it at once; a
    request already sent stays with the worker, which carries it out, and
    the answer thread frees the future after."""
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
        return await finish_async(call, lambda: "vesk_py.wait_async(...)")
    except BaseException:
        _answers.give_up(call)
        raise
