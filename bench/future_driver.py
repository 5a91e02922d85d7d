"""The per-call cost of the module's future drivers.

Two measurements, each the median of --runs runs, in microseconds a call:

- "instant": `vesk_py.wait` and `vesk_py.wait_async` over a stand-in future
  family whose poll answers Ready at once through the real C callback and
  whose complete returns a small buffer: the driver's own cost, with no
  worker behind it;
- "worker": real calls through the library that the agent's or runtime's
  worker answers: `agent.run` with a model handler that answers at once
  (sessions in a temporary directory; TMPDIR picks the filesystem), awaited
  one after another on one event loop, and each under an `asyncio.run` of
  its own (a new event loop per call, as a plain thread calls); and
  `runtime.list_workflows_json`, which does no file work.

    PYTHONPATH=python /usr/bin/python3 bench/future_driver.py [--runs=5] [--calls=20000]
"""

import asyncio
import json
import statistics
import sys
import tempfile
import time

import vesk_py
from vesk_py._ffi import POLL_READY
from vesk_py.future import FutureFamily


class InstantFamily(FutureFamily):
    """A buffer family whose poll answers Ready at once and whose complete
    returns a fresh 5-byte buffer."""

    def __init__(self):
        super().__init__(vesk_py._lib, vesk_py.buffers, "buffer")
        self.poll = lambda handle, callback, data: callback(data, POLL_READY)
        self.free = lambda handle: None
        self._complete = lambda handle, status: vesk_py.buffers.from_bytes(b"reply")


def per_call(seconds, calls):
    return round(seconds / calls * 1e6, 2)


def instant_wait(calls):
    family = InstantFamily()
    start = time.perf_counter()
    for _ in range(calls):
        vesk_py.wait(family, 7)
    return per_call(time.perf_counter() - start, calls)


def instant_wait_async(calls):
    family = InstantFamily()

    async def main():
        start = time.perf_counter()
        for _ in range(calls):
            await vesk_py.wait_async(family, 7)
        return per_call(time.perf_counter() - start, calls)

    return asyncio.run(main())


class Echo(vesk_py.VeskLlmHandler):
    def complete(self, model, messages_json, tools_json):
        return "ok"


def worker_calls(calls):
    task = json.dumps({"id": "t", "target": {"type": "agent_id", "value": "a"}, "prompt": "p"})
    with tempfile.TemporaryDirectory(prefix="vesk-bench-") as home, \
            vesk_py.VeskAgent.with_llm("a", "p", "m", 2, Echo(), workspace_home=home) as agent:
        with vesk_py.VeskWorkflowRuntime([agent], [task], [], home) as runtime:
            async def main():
                results = {}
                start = time.perf_counter()
                for i in range(calls):
                    await agent.run(f"s{i % 10}", "hi")
                results["agent.run"] = per_call(time.perf_counter() - start, calls)
                start = time.perf_counter()
                for _ in range(calls):
                    await runtime.list_workflows_json()
                results["list_workflows_json"] = per_call(time.perf_counter() - start, calls)
                return results

            results = asyncio.run(main())
            start = time.perf_counter()
            for i in range(calls):
                asyncio.run(agent.run(f"s{i % 10}", "hi"))
            results["agent.run, asyncio.run each"] = per_call(time.perf_counter() - start, calls)
            return results


def main():
    runs, calls = 5, 20000
    for arg in sys.argv[1:]:
        if arg.startswith("--runs="):
            runs = int(arg.split("=", 1)[1])
        elif arg.startswith("--calls="):
            calls = int(arg.split("=", 1)[1])
    wait_runs, async_runs, worker_runs = [], [], []
    for _ in range(runs):
        wait_runs.append(instant_wait(calls))
        async_runs.append(instant_wait_async(calls))
        worker_runs.append(worker_calls(max(calls // 20, 1)))
    print(json.dumps({"instant": {"wait": statistics.median(wait_runs),
                                  "wait_async": statistics.median(async_runs)},
                      "worker": {name: statistics.median(run[name] for run in worker_runs)
                                 for name in worker_runs[0]},
                      "unit": "us per call"}))


if __name__ == "__main__":
    main()
