"""A Python host running a workflow over two agents through the library.

Two agents with scripted model handlers, a researcher and a writer, serve
the tasks of the workflow "article": two research tasks run side by side
and meet in a join; a decision picks the long or the short draft; a human
gate asks for approval before the article is published. The demo starts a
run, shows the pending intervention, answers it, resumes the run to its end
and prints the events and the files of the run's directory.
"""

import asyncio
import json
import os
import tempfile

from vesk_py import VeskAgent, VeskLlmHandler, VeskWorkflowRuntime


class ScriptedModel(VeskLlmHandler):
    """Answers each task prompt with a line of its own."""

    def __init__(self, role):
        self.role = role

    def complete(self, model, messages_json, tools_json):
        prompt = json.loads(messages_json)[-1]["content"]
        return f"[{self.role}] {prompt.splitlines()[0]}"


def task(task_id, agent_id, prompt):
    return json.dumps({"id": task_id, "target": {"type": "agent_id", "value": agent_id}, "prompt": prompt})


TASKS = [
    task("facts", "researcher", "List three facts about {{input.topic}}."),
    task("quotes", "researcher", "Find a quote about {{input.topic}}."),
    task("long_draft", "writer", "Write a long article from {{facts.content}} and {{quotes.content}}."),
    task("short_draft", "writer", "Write a short note from {{facts.content}}."),
    task("publish", "writer", "Publish the approved article about {{input.topic}}."),
]


def always(source, target):
    return {"from": source, "to": target, "transition": {"type": "always"}}


def when(source, target, condition):
    return {"from": source, "to": target, "transition": {"type": "condition", "value": condition}}


ARTICLE = json.dumps({
    "id": "article",
    "name": "Research, draft, review, publish",
    "nodes": [
        {"id": "facts", "kind": "task", "task_id": "facts"},
        {"id": "quotes", "kind": "task", "task_id": "quotes"},
        {"id": "gather", "kind": "join"},
        {"id": "length", "kind": "decision", "condition": "input.length == 'long'"},
        {"id": "long_draft", "kind": "task", "task_id": "long_draft"},
        {"id": "short_draft", "kind": "task", "task_id": "short_draft"},
        {"id": "review", "kind": "human_gate", "prompt": "Publish the article about the topic?"},
        {"id": "publish", "kind": "task", "task_id": "publish"},
    ],
    "edges": [
        always("facts", "gather"), always("quotes", "gather"), always("gather", "length"),
        when("length", "long_draft", "length.matched"), when("length", "short_draft", "!length.matched"),
        always("long_draft", "review"), always("short_draft", "review"),
        when("review", "publish", "review.approved"),
    ],
})


def print_events(title, reply):
    print(f"{title}: status {reply['status']}")
    for event in reply["events"]:
        details = ", ".join(f"{k}={v}" for k, v in event.items() if k not in ("type", "run_id", "workflow_id"))
        print(f"   {event['type']}" + (f" ({details})" if details else ""))


async def main(home):
    researcher = VeskAgent.with_llm("researcher", "You research.", "scripted", 3, ScriptedModel("researcher"),
                                    workspace_home=home)
    writer = VeskAgent.with_llm("writer", "You write.", "scripted", 3, ScriptedModel("writer"),
                                workspace_home=home)
    with researcher, writer, VeskWorkflowRuntime([researcher, writer], TASKS, [ARTICLE], home) as runtime:
        started = json.loads(await runtime.start_json(json.dumps(
            {"workflow_id": "article", "input": {"topic": "tides", "length": "long"}})))
        run_id = started["run_id"]
        print_events(f"started {run_id}", started)

        state = json.loads(await runtime.inspect_json(run_id))
        (pending,) = [p for p in state["pending_interventions"] if p["status"] == "pending"]
        print(f"pending intervention {pending['id']} on node {pending['node_id']}: {pending['prompt']}")
        answered = json.loads(await runtime.submit_intervention_json(run_id, pending["id"], "yes"))
        print(f"answered 'yes'; the run is still {answered['status']} until it is resumed")

        resumed = json.loads(await runtime.resume_json(run_id))
        print_events("resumed", resumed)
        print(f"published: {resumed['context']['values']['publish']['content']}")

    run_dir = os.path.join(home, ".brellowick", "workflows", "runs", run_id)
    print("files of the run directory:")
    for root, dirs, files in sorted(os.walk(run_dir)):
        for name in sorted(files):
            print(f"   {os.path.relpath(os.path.join(root, name), run_dir)}")
        if not files and not dirs:
            print(f"   {os.path.relpath(root, run_dir)}/")


if __name__ == "__main__":
    with tempfile.TemporaryDirectory(prefix="vesk-py-workflow-demo-") as workspace:
        asyncio.run(main(workspace))
