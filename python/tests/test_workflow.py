"""VeskWorkflowRuntime through the real library, from the module's public API."""

import json
import os
import subprocess
import sys

import pytest

import vesk_py
from conftest import eventually, given_back, run
from vesk_py import VeskAgent, VeskAgentLoopHandler, VeskLlmHandler, VeskWorkflowRuntime


class Echo(VeskLlmHandler):
    """Answers "<tag>: <user message>"; raises for a message asking for it."""

    def __init__(self, tag):
        self.tag = tag
        self.messages = []

    def complete(self, model, messages_json, tools_json):
        message = json.loads(messages_json)[-1]["content"]
        self.messages.append(message)
        if "please fail" in message:
            raise RuntimeError("model failed")
        return f"{self.tag}: {message}"


class Flaky(VeskAgentLoopHandler):
    """A custom loop whose first `failures` turns end in an LLM error."""

    def __init__(self, failures):
        self.failures = failures
        self.turns = 0

    def run(self, request_json):
        self.turns += 1
        return "LLM error: flaky" if self.turns <= self.failures else "fine"


def task(task_id, prompt, agent_id=None, capabilities=None):
    target = ({"type": "agent_id", "value": agent_id} if capabilities is None
              else {"type": "capabilities", "value": capabilities})
    return json.dumps({"id": task_id, "target": target, "prompt": prompt})


def workflow(workflow_id, nodes, edges=(), **policies):
    return json.dumps({"id": workflow_id, "name": workflow_id, "nodes": list(nodes), "edges": list(edges),
                       **policies})


def edge(source, target, kind="always", value=None):
    transition = {"type": kind} if value is None else {"type": kind, "value": value}
    return {"from": source, "to": target, "transition": transition}


def start(runtime, workflow_id, payload=None):
    request = {"workflow_id": workflow_id}
    if payload is not None:
        request["input"] = payload
    return json.loads(run(runtime.start_json(json.dumps(request))))


def events(reply):
    return [(e["type"], e.get("node_id")) for e in reply["events"]]


@pytest.fixture
def runs_dir(tmp_path):
    return tmp_path / ".brellowick" / "workflows" / "runs"


def echo_agent(home, name):
    """An agent answering through Echo(name), kept as its `model`."""
    model = Echo(name)
    agent = VeskAgent.with_llm(name, "Be brief.", "m", 3, model, workspace_home=home)
    agent.model = model
    return agent


@pytest.fixture
def writer(home):
    with echo_agent(home, "writer") as agent:
        yield agent


@pytest.fixture
def editor(home):
    with echo_agent(home, "editor") as agent:
        yield agent


def test_linear_run_chains_task_outputs_through_the_context(home, writer, runs_dir):
    nodes = [{"id": "draft", "kind": "task", "task_id": "draft"},
             {"id": "text", "kind": "transform", "transform_id": "extract_content", "input_key": "draft"},
             {"id": "copy", "kind": "transform", "transform_id": "identity", "input_key": "text"},
             {"id": "polish", "kind": "task", "task_id": "polish"}]
    with VeskWorkflowRuntime([writer], [task("draft", "Draft {{input.topic}}", "writer"),
                                        task("polish", "Polish {{copy}}", "writer")],
                             [workflow("lin", nodes, [edge("draft", "text"), edge("text", "copy"),
                                                      edge("copy", "polish")])], home) as runtime:
        reply = start(runtime, "lin", {"topic": "tides"})
        run_id = reply["run_id"]
        assert reply["status"] == "completed"
        assert events(reply) == [("workflow_started", None),
                                 *[(kind, node) for node in ("draft", "text", "copy", "polish")
                                   for kind in ("node_ready", "node_started", "node_completed")],
                                 ("workflow_completed", None)]
        values = reply["context"]["values"]
        assert values["draft"] == {"agent_id": "writer", "attempt": 1, "content": "writer: Draft tides",
                                   "session_id": f"wf-{run_id}-draft-attempt-1"}
        assert values["copy"] == values["text"] == "writer: Draft tides"
        assert values["polish"]["content"] == "writer: Polish writer: Draft tides"
        assert writer.model.messages == ["Draft tides", "Polish writer: Draft tides"]
        # The stored state is what inspect and the list give back.
        inspected = json.loads(run(runtime.inspect_json(run_id)))
        assert inspected["status"] == "completed" and inspected["context"] == reply["context"]
        assert json.loads(run(runtime.list_runs_json())) == [inspected]
        listed = [json.loads(text) for text in json.loads(run(runtime.list_workflows_json()))]
        assert [w["id"] for w in listed] == ["lin"]
    files = sorted(p.name for p in (runs_dir / run_id).iterdir())
    assert files == ["events.jsonl", "interventions.json", "state.json", "tasks", "workflow.json"]
    # The agent ran each task in its task workspace and session.
    assert sorted(p.name for p in (runs_dir / run_id / "tasks").iterdir()) == ["draft", "polish"]
    sessions = os.listdir(os.path.join(home, ".brellowick", "agents", "writer", "sessions"))
    assert sorted(sessions) == [f"wf-{run_id}-draft-attempt-1.json", f"wf-{run_id}-polish-attempt-1.json"]


def test_decision_branches_and_a_join(home, writer):
    nodes = [{"id": "check", "kind": "decision", "condition": "input.topic == 'tides'"},
             {"id": "yes", "kind": "task", "task_id": "t"}, {"id": "no", "kind": "task", "task_id": "t"},
             {"id": "left", "kind": "task", "task_id": "t"}, {"id": "right", "kind": "task", "task_id": "t"},
             {"id": "both", "kind": "join"}]
    edges = [edge("check", "yes", "condition", "check.matched"), edge("check", "no", "condition", "!check.matched"),
             edge("check", "left"), edge("check", "right", "on_success"),
             edge("left", "both"), edge("right", "both")]
    with VeskWorkflowRuntime([writer], [task("t", "Do {{input.topic}}", "writer")], [workflow("d", nodes, edges)],
                             home) as runtime:
        for topic, taken, skipped in (("tides", "yes", "no"), ("waves", "no", "yes")):
            reply = start(runtime, "d", {"topic": topic})
            assert reply["status"] == "completed", topic
            state = json.loads(run(runtime.inspect_json(reply["run_id"])))
            assert state["node_states"][taken]["status"] == "completed", topic
            assert state["node_states"][skipped]["status"] == "skipped", topic
            assert ("node_skipped", skipped) in events(reply)
            assert state["context"]["values"]["check"] == {"matched": topic == "tides"}
            assert state["context"]["values"]["both"] == {"joined": ["left", "right"]}
            assert state["node_states"]["both"]["activated_incoming"] == ["left", "right"]


@pytest.mark.parametrize("response, approved", [("yes", True), (None, False)])
def test_human_gate_answered_and_resumed(home, writer, response, approved):
    nodes = [{"id": "draft", "kind": "task", "task_id": "t"},
             {"id": "review", "kind": "human_gate", "prompt": "Approve {{draft.content}}?"},
             {"id": "publish", "kind": "task", "task_id": "t"}]
    edges = [edge("draft", "review"), edge("review", "publish", "condition", "review.approved")]
    with VeskWorkflowRuntime([writer], [task("t", "Write {{input.topic}}", "writer")],
                             [workflow("g", nodes, edges)], home) as runtime:
        reply = start(runtime, "g", {"topic": "tides"})
        run_id = reply["run_id"]
        assert reply["status"] == "paused"
        assert events(reply)[-2:] == [("intervention_requested", "review"), ("workflow_paused", None)]
        pending = json.loads(run(runtime.inspect_json(run_id)))["pending_interventions"]
        assert [(p["node_id"], p["prompt"], p["status"]) for p in pending] == [
            ("review", "Approve {{draft.content}}?", "pending")]

        state = json.loads(run(runtime.submit_intervention_json(run_id, pending[0]["id"], response)))
        answered = state["pending_interventions"][0]
        assert (answered["response"], answered["status"]) == (response, "resolved")
        assert answered["resolved_at"] is not None
        assert state["status"] == "paused"  # recorded only: the run waits for a resume
        assert len(writer.model.messages) == 1

        resumed = json.loads(run(runtime.resume_json(run_id)))
        assert resumed["events"][0]["type"] == "intervention_resolved"
        assert resumed["context"]["values"]["review"] == {"approved": approved, "response": response or ""}
        assert resumed["status"] == "completed"
        publish = json.loads(run(runtime.inspect_json(run_id)))["node_states"]["publish"]["status"]
        assert publish == ("completed" if approved else "skipped")

        unknown = json.loads(run(runtime.submit_intervention_json(run_id, "int-0")))
        assert unknown == {"error": f"Intervention 'int-0' not found for run '{run_id}'."}


def test_retries_and_each_failure_policy(home, writer):
    flaky_agent = VeskAgent.with_llm("flaky", "p", "m", 3, Echo("unused"), workspace_home=home)
    tasks = [task("flaky", "Try", "flaky"), task("after", "After", "writer")]

    def graph(**policies):
        return workflow("f", [{"id": "try", "kind": "task", "task_id": "flaky"},
                              {"id": "after", "kind": "task", "task_id": "after"}],
                        [edge("try", "after", "on_success")], **policies)

    with flaky_agent:
        # Two failed attempts, then success within three.
        flaky_agent.set_agent_loop_handler(Flaky(2))
        with VeskWorkflowRuntime([writer, flaky_agent], tasks, [graph(retry_policy={"max_attempts": 3})],
                                 home) as runtime:
            reply = start(runtime, "f")
            assert reply["status"] == "completed"
            assert [e["type"] for e in reply["events"]].count("node_retry_scheduled") == 2
            assert reply["context"]["values"]["try"]["attempt"] == 3
            assert reply["context"]["values"]["try"]["session_id"] == f"wf-{reply['run_id']}-try-attempt-3"

        cases = [("continue_best_effort", "completed_with_failures"), ("fail_workflow", "failed"),
                 ("pause_for_intervention", "paused")]
        for policy, status in cases:
            flaky_agent.set_agent_loop_handler(Flaky(1))
            with VeskWorkflowRuntime([writer, flaky_agent], tasks, [graph(failure_policy=policy)],
                                     home) as runtime:
                reply = start(runtime, "f")
                assert reply["status"] == status, policy
                if policy != "pause_for_intervention":
                    failed = [e for e in reply["events"] if e["type"] == "node_failed"]
                    assert [(e["node_id"], e["error"]) for e in failed] == [("try", "LLM error: flaky")], policy
                    continue
                requested = [e for e in reply["events"] if e["type"] == "intervention_requested"]
                assert [(e["node_id"], e["reason"]) for e in requested] == [("try", "LLM error: flaky")]
                # Answering "retry" runs the node again, now successfully.
                run_id = reply["run_id"]
                pending = json.loads(run(runtime.inspect_json(run_id)))["pending_interventions"]
                run(runtime.submit_intervention_json(run_id, pending[0]["id"], "retry"))
                resumed = json.loads(run(runtime.resume_json(run_id)))
                assert resumed["status"] == "completed"
                assert resumed["context"]["values"]["after"]["content"] == "writer: After"


def test_a_later_runtime_over_the_same_home_lists_and_resumes_the_run(home, writer, runs_dir):
    tasks = [task("t", "Write", "writer")]
    flows = [workflow("g", [{"id": "gate", "kind": "human_gate", "prompt": "Go?"},
                            {"id": "write", "kind": "task", "task_id": "t"}], [edge("gate", "write")])]
    with VeskWorkflowRuntime([writer], tasks, flows, home) as first:
        run_id = start(first, "g")["run_id"]
    # Left out of the listing: a run whose state cannot be parsed, and a
    # directory without a state file; inspecting them gives the failure.
    (runs_dir / "wf-1-broken").mkdir()
    (runs_dir / "wf-1-broken" / "state.json").write_text("{not json")
    (runs_dir / "wf-2-empty").mkdir()
    with VeskWorkflowRuntime([writer], tasks, flows, home) as later:
        assert [s["run_id"] for s in json.loads(run(later.list_runs_json()))] == [run_id]
        broken = json.loads(run(later.inspect_json("wf-1-broken")))["error"]
        assert broken.startswith("Failed to parse workflow file: ")
        empty = json.loads(run(later.inspect_json("wf-2-empty")))["error"]
        assert empty.startswith("Failed to read workflow file: ")
        state = json.loads(run(later.inspect_json(run_id)))
        run(later.submit_intervention_json(run_id, state["pending_interventions"][0]["id"], "ok"))
        resumed = json.loads(run(later.resume_json(run_id)))
        assert resumed["status"] == "completed"
        assert resumed["context"]["values"]["write"]["content"] == "writer: Write"


def test_start_failures_answer_every_call_with_the_same_error(home, tmp_path):
    def agents(*names):
        return [VeskAgent.with_llm(name, "p", "m", 2, Echo(name), workspace_home=home) for name in names]

    blank = agents("blank")
    blank[0].configure_workflow(" \t\u00a0", [])
    good_task = task("t", "p", "x")
    cases = [
        ("blank agent id", blank, [], [], "Initialization error: workflow agent_id cannot be empty."),
        ("two agents of one name", agents("same", "same"), [], [],
         "Initialization error: duplicate workflow agent_id 'same'."),
        ("invalid task text", [], [good_task, "{}"], [],
         "Initialization error: Invalid workflow task JSON: missing field `id` at line 1 column 2"),
        ("invalid workflow text", [], [], ['{"id": "w"}'],
         "Initialization error: Invalid workflow definition JSON: missing field `name` at line 1 column 11"),
        ("unknown task", [], [], [workflow("w", [{"id": "a", "kind": "task", "task_id": "missing"}])],
         "Initialization error: Workflow 'w' references unknown task 'missing'."),
    ]
    for name, listed, tasks, flows, message in cases:
        with VeskWorkflowRuntime(listed, tasks, flows, home) as runtime:
            expected = json.dumps({"error": message}, separators=(",", ":"), ensure_ascii=False)
            replies = [run(runtime.list_workflows_json()), run(runtime.list_runs_json()),
                       run(runtime.inspect_json("wf-1")), run(runtime.start_json('{"workflow_id":"w"}')),
                       run(runtime.resume_json("wf-1")), run(runtime.submit_intervention_json("wf-1", "i", "r"))]
            assert replies == [expected] * 6, name
        for agent in listed:
            agent.close()
    assert not (tmp_path / ".brellowick" / "workflows" / "runs").exists() or not any(
        (tmp_path / ".brellowick" / "workflows" / "runs").iterdir())


def test_request_failures_touch_no_file(home, writer, runs_dir):
    with VeskWorkflowRuntime([writer], [task("t", "p", "writer")],
                             [workflow("w", [{"id": "a", "kind": "task", "task_id": "t"}])], home) as runtime:
        assert json.loads(run(runtime.start_json('{"workflow_id":"nope"}'))) == {
            "error": "Workflow 'nope' not found."}
        assert json.loads(run(runtime.start_json("not json")))["error"].startswith(
            "Invalid workflow request JSON: ")
        assert not any(runs_dir.iterdir())
        outside = runs_dir.parent / "outside"
        outside.mkdir()
        (outside / "state.json").write_text("{}")
        for run_id in ("", ".", "..", "../outside", "a/b"):
            for reply in (run(runtime.inspect_json(run_id)), run(runtime.resume_json(run_id)),
                          run(runtime.submit_intervention_json(run_id, "int-1", "x"))):
                assert json.loads(reply)["error"].startswith("Workflow run not found: invalid run id "), run_id
        assert not any(runs_dir.iterdir())
        assert [p.name for p in outside.iterdir()] == ["state.json"]
        # A request without "input" starts with an empty object.
        reply = start(runtime, "w")
        assert reply["context"]["values"]["input"] == {}


def test_routing_by_id_and_capabilities(home, writer, editor):
    writer.configure_workflow("writer", ["write", "draft"])
    editor.configure_workflow("editor", ["edit", "draft"])
    tasks = [task("by-id", "p", "editor"), task("missing-id", "p", "Editor"),
             task("by-caps", "p", capabilities=["draft", "edit"]), task("no-match", "p", capabilities=["fly", "swim"]),
             task("several", "p", capabilities=["draft"])]
    flows = [workflow(t, [{"id": "n", "kind": "task", "task_id": t}])
             for t in ("by-id", "missing-id", "by-caps", "no-match", "several")]
    with VeskWorkflowRuntime([writer, editor], tasks, flows, home) as runtime:
        def outcome(workflow_id):
            reply = start(runtime, workflow_id)
            failed = [e["error"] for e in reply["events"] if e["type"] == "node_failed"]
            return failed[0] if failed else reply["context"]["values"]["n"]["agent_id"]

        assert outcome("by-id") == "editor"
        assert outcome("by-caps") == "editor"
        assert outcome("missing-id") == "Workflow target agent 'Editor' not found."
        assert outcome("no-match") == "No agent matched workflow capabilities: fly, swim"
        assert outcome("several") == "Multiple agents matched workflow capabilities draft: writer, editor"


def test_an_attempt_on_a_stopped_agent_fails_with_the_worker_text(home, capfd):
    model = Echo("doomed")
    with VeskAgent.with_llm("doomed", "p", "m", 2, model, workspace_home=home) as agent:
        assert run(agent.run("s", "please fail")) == "Worker error: agent worker dropped reply channel"
        flows = [workflow("w", [{"id": "a", "kind": "task", "task_id": "t"}],
                          retry_policy={"max_attempts": 2}, failure_policy="continue_best_effort")]
        with VeskWorkflowRuntime([agent], [task("t", "Write", "doomed")], flows, home) as runtime:
            reply = start(runtime, "w")
    assert reply["status"] == "completed_with_failures"
    assert "a" not in reply["context"]["values"]
    failed = [e for e in reply["events"] if e["type"] == "node_failed"]
    assert [e["error"] for e in failed] == ["Worker error: agent worker has stopped"]
    assert ("node_retry_scheduled", "a") in events(reply)
    eventually(lambda: given_back(model), "the model handler")
    capfd.readouterr()


def test_a_future_freed_before_its_first_poll_sends_nothing(home, writer, runs_dir):
    lib, buffers, futures = vesk_py._lib, vesk_py.buffers, vesk_py.futures
    with VeskWorkflowRuntime([writer], [task("t", "p", "writer")],
                             [workflow("w", [{"id": "a", "kind": "task", "task_id": "t"}])], home) as runtime:
        future = lib.vesk_py_fn_method_veskworkflowruntime_start_json(
            runtime._clone(), buffers.from_str('{"workflow_id":"w"}'))
        futures["buffer"].free(future)
        assert json.loads(run(runtime.list_runs_json())) == []  # served after anything sent before it
        assert writer.model.messages == []
        assert not any(runs_dir.iterdir())


def test_closed_runtime_refuses_calls_and_keeps_its_agents_until_closed(home):
    model = Echo("kept")
    agent = VeskAgent.with_llm("kept", "p", "m", 2, model, workspace_home=home)
    runtime = VeskWorkflowRuntime([agent], [task("t", "Go", "kept")],
                                  [workflow("w", [{"id": "a", "kind": "task", "task_id": "t"}])], home)
    agent.close()  # the runtime still holds the agent
    assert start(runtime, "w")["status"] == "completed"
    assert not given_back(model)
    runtime.close()
    eventually(lambda: given_back(model), "the model handler")
    with pytest.raises(ValueError):
        run(runtime.list_runs_json())
    with pytest.raises(TypeError):
        VeskWorkflowRuntime([object()], [], [])
    with pytest.raises(ValueError):
        VeskWorkflowRuntime([agent], [], [])


SMALL_STACK_SCRIPT = """
import asyncio, json, sys
import vesk_py

class Model(vesk_py.VeskLlmHandler):
    def complete(self, model, messages_json, tools_json):
        messages = json.loads(messages_json)
        if messages[-1]["role"] == "User":
            return 'Writing: {"tool":"write_file","args":{"path":"a.txt","content":"hi"}}'
        return "done"

home = sys.argv[1]
agent = vesk_py.VeskAgent.with_llm("a", "p", "m", 4, Model(), workspace_home=home)
agent.configure_workflow("a", [])
assert asyncio.run(agent.run("s", "my name is Kim")) == "done"
assert asyncio.run(agent.run("s", "again")) == "done"
task = json.dumps({"id": "t", "target": {"type": "agent_id", "value": "a"}, "prompt": "do {{input.topic}}"})
flow = json.dumps({"id": "w", "name": "w", "nodes": [{"id": "t", "kind": "task", "task_id": "t"},
                                                      {"id": "g", "kind": "human_gate", "prompt": "ok?"}],
                   "edges": [{"from": "t", "to": "g", "transition": {"type": "always"}}]})
runtime = vesk_py.VeskWorkflowRuntime([agent], [task], [flow], workspace_home=home)

async def requests():
    assert json.loads(json.loads(await runtime.list_workflows_json())[0])["id"] == "w"
    started = json.loads(await runtime.start_json('{"workflow_id":"w","input":{"topic":"x"}}'))
    assert started["status"] == "paused", started
    state = json.loads(await runtime.inspect_json(started["run_id"]))
    assert len(json.loads(await runtime.list_runs_json())) == 1
    await runtime.submit_intervention_json(started["run_id"], state["pending_interventions"][0]["id"], "yes")
    resumed = json.loads(await runtime.resume_json(started["run_id"]))
    assert resumed["status"] == "completed", resumed

asyncio.run(requests())
print("done")
"""


def test_a_host_with_a_small_stack_size_runs_a_turn_and_every_request(tmp_path):
    # 64 KiB is raised to the library's floor, which leaves the interpreter
    # room for the handlers that the workers call.
    env = dict(os.environ, VESK_THREAD_STACK_SIZE="65536")
    done = subprocess.run([sys.executable, "-c", SMALL_STACK_SCRIPT, str(tmp_path)], env=env,
                          capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stdout) == (0, "done\n"), done.stderr
