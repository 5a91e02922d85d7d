"""The ways programs drive calls, each many times over: whatever a pattern
leaves behind (a loop per call, calls left pending in a loop that is then
closed, threads), the descriptors and event loops the calls borrowed come
back, nothing stays counted, and closing the agent gives its handler back
once the worker has answered every call."""

import asyncio
import gc
import subprocess
import sys
import threading
import time

import pytest

import vesk_py
from conftest import (DROPPED_PENDING, UNDER_THREAD_SANITIZER, descriptors, eventually, given_back, kept_reports,
                      live_event_loops, outcome)
from vesk_py.future import running_calls


class Model(vesk_py.VeskLlmHandler):
    """Answers at once, or after 5 ms for a message that says "slow", so
    that such a call is still with the worker when its loop closes."""

    def complete(self, model, messages_json, tools_json):
        if "slow" in messages_json:
            time.sleep(0.005)
        return "done"


def asyncio_run_per_call(agent, reports):
    for i in range(300):
        assert asyncio.run(agent.run(f"s{i % 10}", "hi")) == "done"


def one_loop_for_many_calls(agent, reports):
    async def main():
        for i in range(300):
            assert await agent.run(f"s{i % 10}", "hi") == "done"
    asyncio.run(main())


def plain_threads_each_with_its_own_asyncio_run(agent, reports):
    failures = []

    def calls(number):
        try:
            for i in range(40):
                assert asyncio.run(agent.run(f"t{number}-{i % 5}", "hi")) == "done"
        except BaseException as error:  # reported by the test's thread
            failures.append(error)

    threads = [threading.Thread(target=calls, args=(number,)) for number in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []


def run_until_complete_then_close_with_a_call_pending(agent, reports):
    for i in range(60):
        loop = asyncio.new_event_loop()
        kept_reports(loop, reports)
        loop.create_task(agent.run(f"s{i % 10}", "slow"))
        loop.run_until_complete(asyncio.sleep(0))  # the task's first step sends the request
        loop.close()


def a_sibling_raises_out_of_run_until_complete(agent, reports):
    async def main(i):
        asyncio.ensure_future(agent.run(f"s{i % 10}", "slow"))
        await asyncio.sleep(0)
        raise ValueError("a sibling failed")

    for i in range(60):
        loop = asyncio.new_event_loop()
        kept_reports(loop, reports)
        with pytest.raises(ValueError):
            loop.run_until_complete(main(i))
        loop.close()


def a_loop_closed_from_another_thread(agent, reports):
    async def stop_after_two_passes(loop):
        await asyncio.sleep(0)  # meanwhile the task left pending sends its request
        await asyncio.sleep(0)
        loop.stop()

    for i in range(30):
        loop = asyncio.new_event_loop()
        kept_reports(loop, reports)
        running = threading.Thread(target=loop.run_forever)
        running.start()
        done = asyncio.run_coroutine_threadsafe(agent.run(f"s{i % 10}", "hi"), loop)
        assert done.result(30) == "done"
        asyncio.run_coroutine_threadsafe(agent.run(f"s{i % 10}", "slow"), loop)  # left pending
        asyncio.run_coroutine_threadsafe(stop_after_two_passes(loop), loop)
        running.join()
        loop.close()


PATTERNS = [asyncio_run_per_call, one_loop_for_many_calls, plain_threads_each_with_its_own_asyncio_run,
            run_until_complete_then_close_with_a_call_pending, a_sibling_raises_out_of_run_until_complete,
            a_loop_closed_from_another_thread]


@pytest.mark.parametrize("pattern", PATTERNS)
def test_what_each_driver_pattern_borrows_comes_back(home, pattern):
    before = descriptors(), live_event_loops()
    model = Model()
    agent = vesk_py.VeskAgent.with_llm("a", "p", "m", 2, model, workspace_home=home)
    reports = []  # what the patterns' own loops report
    pattern(agent, reports)
    # Closing the agent hands over the calls left in closed loops: once the
    # worker has answered them, nothing holds the handler, whether or not
    # the collector has met their tasks yet.
    agent.close()
    eventually(lambda: given_back(model), "the handler")
    eventually(lambda: len(running_calls) == 0, "the count")
    gc.collect()
    eventually(lambda: descriptors() == before[0], "the descriptors")
    eventually(lambda: live_event_loops() == before[1], "the event loops")
    # A loop closed with a call's task pending reports the task as it goes,
    # and nothing else.
    assert set(reports) <= {DROPPED_PENDING}, reports


# gevent's monkey-patching, before the module is imported or after it (a
# pre-fork server that loads the application before its gevent workers
# patch): the module's own thread, locks and queues stay the interpreter's,
# so calls in the main greenlet, in gevent's pool of real threads, and a
# cancelled one all end. The cancelled call is cancelled once its model
# works on it, and its model answers only once the task has ended: the call
# is still with the worker as it is cancelled, whatever the machine's speed.
GEVENT_SCRIPT = """
import sys, time
order, home = sys.argv[1:]
if order == "patched first":
    from gevent import monkey
    monkey.patch_all()
import asyncio
import vesk_py
if order == "imported first":
    from gevent import monkey
    monkey.patch_all()
import gevent

# The interpreter's own lock, not gevent's: the model waits on it on the
# library's worker thread, where no greenlet runs.
released = monkey.get_original("_thread", "allocate_lock")()
released.acquire()
working = []


class Model(vesk_py.VeskLlmHandler):
    def complete(self, model, messages_json, tools_json):
        if "cancel me" in messages_json:
            working.append(True)
            released.acquire(timeout=60)  # a bound on a hang
        return "done"


async def cancelled(agent):
    task = asyncio.ensure_future(agent.run("s3", "cancel me"))
    try:
        give_up = time.monotonic() + 60
        while not working:
            if time.monotonic() > give_up:
                return "the model never got the call"
            await asyncio.sleep(0.001)
        task.cancel()
        try:
            return "not cancelled: " + repr(await task)
        except asyncio.CancelledError:
            return "cancelled"
    finally:
        released.release()


with vesk_py.VeskAgent.with_llm("a", "p", "m", 2, Model(), workspace_home=home) as agent:
    print(asyncio.run(agent.run("s1", "hi")))
    print(gevent.get_hub().threadpool.spawn(lambda: asyncio.run(agent.run("s2", "hi"))).get())
    print(asyncio.run(cancelled(agent)))
"""


@pytest.mark.skipif(UNDER_THREAD_SANITIZER, reason="gevent switches stacks, which ThreadSanitizer does not follow")
@pytest.mark.parametrize("order", ["imported first", "patched first"])
def test_calls_end_under_gevent_whether_it_patched_before_or_after_the_import(tmp_path, order):
    pytest.importorskip("gevent")
    process = subprocess.Popen([sys.executable, "-c", GEVENT_SCRIPT, order, str(tmp_path)],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    status, out, err = outcome(process, timeout=120)
    assert (status, out.splitlines()) == (0, ["done", "done", "cancelled"]), err
    assert "vesk_py:" not in err, err
