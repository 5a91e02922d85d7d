/*
 * Builds an agent, prepares the conversation of a turn and stores the turn when it ends.
 * run_agent_block takes the session file's lock and hands over to the agent's loop. The loop gets
 * its conversation from prepare_run and finishes through persist_turn, which updates the memories
 * and then calls save_session. The workspace paths, the session cache and the memory manager held
 * by the agent are the state these steps share.
 */
#include "core/agent/agent.h"

#include <fmt/format.h>

#include "core/json/writer.h"
#include "core/util/clock.h"
#include "core/util/fs.h"
#include "core/util/log.h"
#include "core/util/path_lock.h"
#include "core/util/text.h"

namespace vesk {
namespace {

// build_system_prompt fills the six placeholders in order: name, prompt, rules, tool definitions,
// agent directory, working directory. The format is checked only at run time, so a placeholder
// added without an argument compiles and then throws.
constexpr std::string_view kPromptFormat =
    "You are {}.\n{} Use tools via JSON calls when needed.\n{}\nAvailable tools: {}\n"
    "Agent workspace: {}\nCurrent task workspace: {}";

constexpr std::string_view kFilePathNote =
    "- When using write_file or read_file, use simple relative paths (e.g. \"note.md\", "
    "\"output/data.csv\"). Paths are resolved relative to the current task workspace "
    "automatically. Do NOT construct full workspace paths manually.";

// The default for the third placeholder. It goes in as an argument, so its braces are plain text;
// pasted into kPromptFormat they would be parsed as placeholders.
constexpr std::string_view kLoopRules =
    "- Process each incoming user message as a loop:\n"
    "  1. Receive the message.\n"
    "  2. Interpret it.\n"
    "  3. Choose the next action.\n"
    "  4. Either reply immediately, call a tool, or ask a follow-up question.\n"
    "  5. If you call a tool, read the result and continue the loop.\n"
    "  6. Stop only when a final reply is ready.\n"
    "- One user message may require multiple internal iterations before the final answer.\n"
    "- If a tool is needed, prefer native tool calls. If native tool calling is unavailable, "
    "respond with ONLY {\"tool\": \"tool_name\", \"args\": {...}}.\n"
    "- When done, respond with plain text.";

// A system prompt can put its own loop rules between these two tags, and they then take the place
// of kLoopRules.
constexpr std::string_view kOpenTag = "<vesk:agentic-loop>";
constexpr std::string_view kCloseTag = "</vesk:agentic-loop>";

}  // namespace

std::expected<std::unique_ptr<Agent>, std::string> Agent::New(
    AgentDefinition definition, std::optional<std::string> workspace_home,
    std::unique_ptr<ToolCaller> tool_calling, ToolRegistry host_tools,
    std::unique_ptr<LlmProvider> llm, std::shared_ptr<MemoryManager> memory) {
  // Derived from the name while `definition` is still whole; it is moved into the agent further
  // down.
  AgentWorkspace workspace = AgentWorkspace::New(definition.name, workspace_home);
  Env* env = CurrentEnv();
  const std::pair<const std::filesystem::path*, const char*> dirs[] = {
      {&workspace.memory_dir, "Failed to create memory workspace: {}"},
      {&workspace.sessions_dir, "Failed to create session workspace: {}"},
      {&workspace.tasks_dir, "Failed to create task workspace: {}"},
  };
  // Stops at the first directory that can't be made and leaves the earlier ones in place.
  // fmt::runtime is needed because the message is picked from the table at run time.
  for (const auto& [dir, message] : dirs) {
    if (auto made = env->CreateDirAll(*dir); !made) {
      return std::unexpected(fmt::format(fmt::runtime(message), made.error()));
    }
  }
  ToolRegistry tools = build_tool_registry(std::move(host_tools));
  if (!llm) {
    // The model is resolved only to name it in the error. If that fails too, the resolver's own
    // error is returned instead.
    auto model = resolve_model(definition.model);
    if (!model) return std::unexpected(model.error());
    return std::unexpected(fmt::format(
        "No built-in LLM provider is available for model `{}`. Supply a custom LlmProvider "
        "or enable the `universal-llm-provider` feature.",
        *model));
  }
  if (!memory) memory = default_memory_manager(workspace.memory_dir);
  auto agent = std::make_unique<Agent>();
  agent->definition = std::move(definition);
  // Must come before the next statement, which moves `workspace` away. The directory exists by
  // now, since the loop above made it.
  agent->sessions_lock_dir = PathLock::Key(workspace.sessions_dir);
  agent->workspace = std::move(workspace);
  agent->tool_calling = std::move(tool_calling);
  agent->llm = std::move(llm);
  agent->memory = std::move(memory);
  agent->agent_loop = std::make_unique<DefaultAgentLoop>();
  agent->tools = std::move(tools);
  return agent;
}

RunContext RunContext::New(const AgentWorkspace& workspace, std::string_view session_id,
                           std::optional<std::string> workspace_dir,
                           std::optional<WorkflowTaskContext> task) {
  RunContext context;
  context.agent_dir = workspace.agent_dir;
  // A given directory is used as it stands, not joined to the agent's workspace. Otherwise
  // sessions whose ids have the same slug share a working directory.
  context.workspace_dir = workspace_dir ? std::filesystem::path(*workspace_dir)
                                        : workspace.tasks_dir / slugify(session_id);
  context.sessions_dir = workspace.sessions_dir;
  context.task = std::move(task);
  return context;
}

ToolContext RunContext::tool_context() const {
  return ToolContext{agent_dir, workspace_dir, sessions_dir};
}

// Splits the agent's prompt around the tagged block, then fills the format. For example, "Be
// kind.", a block holding "Plan first." and then "Be brief." give the rules "Plan first." and a
// prompt part of two lines, "Be kind." and "Be brief.".
std::string build_system_prompt(const Agent& agent, const RunContext& context,
                                std::string_view memory_context) {
  const std::string& prompt = agent.definition.system_prompt;
  std::string prompt_part;
  std::string rules(kLoopRules);
  size_t open = prompt.find(kOpenTag);
  // The close tag is searched for only after the open tag, so a stray one before it is ignored. If
  // either is missing, the prompt is used unchanged, with any lone tag left in it, and the default
  // rules apply.
  size_t close = open == std::string::npos
                     ? std::string::npos
                     : prompt.find(kCloseTag, open + kOpenTag.size());
  if (close != std::string::npos) {
    std::string_view view(prompt);
    std::string_view block = trim(view.substr(open + kOpenTag.size(), close - open - kOpenTag.size()));
    // A blank block keeps the default rules, though its tags are still cut out of the prompt.
    if (!block.empty()) rules = std::string(block);
    std::string_view head = trim(view.substr(0, open));
    std::string_view tail = trim(view.substr(close + kCloseTag.size()));
    if (!head.empty() && !tail.empty()) {
      prompt_part = fmt::format("{}\n{}", head, tail);
    } else {
      prompt_part = std::string(head.empty() ? tail : head);
    }
  } else {
    prompt_part = prompt;
  }
  std::string text = fmt::format(fmt::runtime(kPromptFormat), agent.definition.name, prompt_part,
                                 rules, json::ToCompact(tool_definitions(agent.tools)),
                                 context.agent_dir.string(), context.workspace_dir.string());
  text += "\n";
  text += kFilePathNote;
  // A blank memory context adds nothing, not even the empty line; any other is appended untrimmed.
  if (!trim(memory_context).empty()) {
    text += "\n\n";
    text += memory_context;
  }
  return text;
}

std::expected<Conversation, std::string> prepare_run(Agent& agent, std::string_view session_id,
                                                     std::string_view user_message,
                                                     const RunOptions& options) {
  RunContext context =
      RunContext::New(agent.workspace, session_id, options.workspace_dir, options.task);
  // Done before the load, so a directory that can't be made ends the run with the session
  // untouched.
  if (auto made = CurrentEnv()->CreateDirAll(context.workspace_dir); !made) {
    return std::unexpected(fmt::format("Workspace error: {}", made.error()));
  }
  auto conversation = agent.session_cache.Load(agent.workspace.sessions_dir, session_id);
  if (!conversation) return std::unexpected(conversation.error());
  // Memories are recalled only for an empty conversation, because they are part of the system
  // message. Later turns carry on with the system message already stored, so a changed prompt or
  // tool set does not reach an existing session here.
  if (conversation->empty()) {
    std::string memory_context = agent.memory->recall_context(session_id, user_message);
    json::Value system = json::Value::object();
    system["role"] = "system";
    system["content"] = build_system_prompt(agent, context, memory_context);
    push_message(*conversation, std::move(system));
  }
  json::Value user = json::Value::object();
  user["role"] = "user";
  user["content"] = std::string(user_message);
  user["request_id"] = make_id("req-");
  push_message(*conversation, std::move(user));
  return conversation;
}

// The memory flush runs whether or not the file was written.
void save_session(Agent& agent, std::string_view session_id, const Conversation& conversation) {
  // Failures of the write and of the flush are dropped: the turn's reply
  // does not depend on them. A failed write is logged, since nothing else
  // would show that the next turn will not see this one.
  if (auto written =
          agent.session_cache.Write(agent.workspace.sessions_dir, session_id, conversation);
      !written) {
    log::Emit(log::Level::kWarn, "vesk_next::agent::core", "Failed to write session file",
              {{"file", session_file_path(agent.workspace.sessions_dir, session_id).string()},
               {"error", written.error()}});
  }
  (void)agent.memory->flush_all(session_id);
}

// `append_reply` is false when the conversation already holds the answer, and true for texts the
// loop made itself, such as an error or the iteration limit. The reply is appended before the save
// so that the file includes it, and the memories are recorded and consolidated before save_session
// flushes them.
AgentRunResult persist_turn(Agent& agent, std::string_view session_id,
                            std::string_view user_message, Conversation& conversation,
                            std::string content, std::vector<ExecutionStep> steps,
                            bool append_reply) {
  if (append_reply) {
    json::Value reply = json::Value::object();
    reply["role"] = "assistant";
    reply["content"] = content;
    push_message(conversation, std::move(reply));
  }
  (void)agent.memory->record_turn(session_id, user_message, content);
  (void)agent.memory->consolidate_all(session_id);
  save_session(agent, session_id, conversation);
  return AgentRunResult{std::move(content), std::move(steps)};
}

AgentRunResult run_agent_block(Agent& agent, std::string_view session_id,
                               std::string_view user_message, RunOptions options,
                               StepCallback on_step) {
  // Agents whose names share a slug share the session file and the memory
  // files, and a turn rewrites them from what it loaded at its start: two
  // turns on one session, run by two agent objects at once, would drop each
  // other's messages. So the whole turn, from the load to the last save,
  // holds the file's process-wide lock. A session file that is a symbolic
  // link is locked as the file it leads to, which its save replaces.
  PathLock turn(PathLock::ByKey{},
                PathLock::KeyInDirectory(
                    agent.sessions_lock_dir,
                    session_file_path(agent.workspace.sessions_dir, session_id)));
  // The lock is released only after this call has returned, so it also covers handing the
  // conversation back to the session cache.
  return agent.agent_loop->run_with_options(agent, session_id, user_message, std::move(options),
                                            std::move(on_step));
}

}  // namespace vesk
