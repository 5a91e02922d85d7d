/*
 * Keeps a session's summary by loading its JSON state, changing it in memory and saving it whole;
 * nothing is held between calls, so the file alone links one operation to the next. Recording
 * appends to the pending list, consolidation turns that list into new summary text and empties it,
 * and recall looks at the summary text alone, so an exchange stays out of recall until a
 * consolidation has been saved. Where a load fails, the operation returns the error before it
 * saves anything.
 */
#include "core/memory/summary.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "core/json/record.h"
#include "core/json/writer.h"
#include "core/util/clock.h"
#include "core/util/fs.h"
#include "core/util/text.h"

namespace vesk {
namespace {

using json::Field;
using json::Reader;
using json::Status;

// Fills `out` field by field, so a failure partway can leave it partly set; load_state then drops
// the whole state.
Status ReadExchange(Reader& r, Exchange& out) {
  const Field fields[] = {
      {"user", [&](Reader& e) { return json::Assign(e.ReadString(), out.user); }},
      {"assistant", [&](Reader& e) { return json::Assign(e.ReadString(), out.assistant); }},
      {"timestamp_ns", [&](Reader& e) { return json::Assign(e.ReadU128(), out.timestamp_ns); }},
  };
  return json::ReadRecord(r, {"struct Exchange"}, fields);
}

Status ReadState(Reader& r, SummaryState& out) {
  const Field fields[] = {
      {"summary", [&](Reader& e) { return json::Assign(e.ReadString(), out.summary); }},
      {"pending",
       [&](Reader& e) {
         out.pending.clear();
         return json::ReadSeq(e, "a sequence", [&](Reader& x) {
           return ReadExchange(x, out.pending.emplace_back());
         });
       }},
      {"updated_at_ns", [&](Reader& e) { return json::Assign(e.ReadU128(), out.updated_at_ns); }},
  };
  return json::ReadRecord(r, {"struct SummaryState"}, fields);
}

// The keys must stay the same as those ReadState and ReadExchange look up; a key renamed here
// alone would no longer reach its field on the next load.
std::string WriteState(const SummaryState& state) {
  json::Writer w(json::Writer::Style::kPretty);
  w.BeginObject();
  w.Key("summary");
  w.String(state.summary);
  w.Key("pending");
  w.BeginArray();
  for (const Exchange& x : state.pending) {
    w.BeginObject();
    w.Key("user");
    w.String(x.user);
    w.Key("assistant");
    w.String(x.assistant);
    w.Key("timestamp_ns");
    w.Uint128(x.timestamp_ns);
    w.EndObject();
  }
  w.EndArray();
  w.Key("updated_at_ns");
  w.Uint128(state.updated_at_ns);
  w.EndObject();
  return w.Take();
}

// The old summary (when not blank) and one sentence per pending exchange,
// joined by single spaces and cut to the first `max_bytes` bytes on a
// character boundary. Once the summary fills the limit it no longer changes.
std::string FallbackSummary(const SummaryState& state, size_t max_bytes) {
  std::vector<std::string> parts;
  if (std::string_view old = trim(state.summary); !old.empty()) parts.emplace_back(old);
  for (const Exchange& x : state.pending) {
    parts.push_back(fmt::format("User asked: {} Assistant replied: {}", x.user, x.assistant));
  }
  // With a limit of 600, a trimmed old summary of 590 bytes leaves 10: one for the joining space
  // and nine for the next sentence, which is cut to "User aske".
  const std::string joined = fmt::format("{}", fmt::join(parts, " "));
  return std::string(cut_at_char_boundary(trim(joined), max_bytes));
}

}  // namespace

SummaryMemory::SummaryMemory(std::filesystem::path dir, uint64_t min_pending,
                             std::shared_ptr<LlmProvider> llm)
    : dir_(std::move(dir)), min_pending_(min_pending), llm_(std::move(llm)) {}

std::filesystem::path SummaryMemory::session_path(std::string_view session_id) const {
  return dir_ / "summary" / fmt::format("{}.json", memory_file_slug(session_id));
}

std::expected<SummaryState, std::string> SummaryMemory::load_state(
    std::string_view session_id) const {
  const std::filesystem::path path = session_path(session_id);
  Env* env = CurrentEnv();
  auto exists = env->Exists(path);
  // A failed check is not taken for a missing file: an empty state returned here would let record
  // save a single exchange over a file that may exist.
  if (!exists) return std::unexpected(std::move(exists.error()));
  // A session without a file starts empty, so its first record creates the file and recall has
  // nothing to offer.
  if (!*exists) return SummaryState{};

  auto text = env->ReadToString(path);
  if (!text) return std::unexpected(fmt::format("Failed to read summary memory: {}", text.error()));
  SummaryState state;
  auto parsed = json::ReadDocument(*text, [&](Reader& r) { return ReadState(r, state); });
  if (!parsed) return std::unexpected(fmt::format("Failed to parse summary memory: {}", parsed.error()));
  return state;
}

MemoryStatus SummaryMemory::save_state(std::string_view session_id,
                                       const SummaryState& state) const {
  return write_memory_file("summary memory", session_path(session_id), WriteState(state));
}

MemoryStatus SummaryMemory::record(std::string_view session_id, std::string_view user_message,
                                   std::string_view assistant_message) {
  auto state = load_state(session_id);
  if (!state) return std::unexpected(std::move(state.error()));
  // Stamps the exchange and is also the lower bound for the state's time: if the clock reads 100
  // here and 90 below, updated_at_ns becomes 100.
  const u128 recorded = now_nanos();
  state->pending.push_back({std::string(user_message), std::string(assistant_message), recorded});
  // A clock that stepped back must not date the state before its exchange.
  state->updated_at_ns = std::max(now_nanos(), recorded);
  return save_state(session_id, *state);
}

MemoryEntries SummaryMemory::recall(std::string_view session_id, std::string_view /*query*/,
                                    uint64_t limit) {
  // Answered before the load, so a file that does not parse causes no error when nothing is
  // wanted.
  if (limit == 0) return std::vector<MemoryEntry>{};
  auto state = load_state(session_id);
  if (!state) return std::unexpected(std::move(state.error()));
  if (trim(state->summary).empty()) return std::vector<MemoryEntry>{};
  std::vector<MemoryEntry> entries;
  entries.push_back({"summary", std::move(state->summary), MemoryKind::Summary, kScore,
                     state->updated_at_ns});
  return entries;
}

// Nothing is left to write: record and consolidate save before they return.
MemoryStatus SummaryMemory::flush(std::string_view /*session_id*/) { return {}; }

// Needs a non-null `llm_`, which consolidate checks before the call.
std::expected<std::string, std::string> SummaryMemory::summarize_with_model(
    const SummaryState& state) const {
  std::string exchanges;
  for (const Exchange& x : state.pending) {
    if (!exchanges.empty()) exchanges += "\n\n";
    exchanges += fmt::format("User: {}\nAssistant: {}", x.user, x.assistant);
  }
  std::string prompt = fmt::format(
      "Update the running summary with the new exchanges.\nCurrent summary:\n{}\n\n"
      "New exchanges:\n{}\n\nReturn a concise summary only.",
      state.summary, exchanges);
  auto reply = llm_->complete({LlmMessage{LlmRole::User, std::move(prompt), std::nullopt}});
  if (!reply) return std::unexpected(reply.error().display());
  return std::string(trim(reply->content));
}

MemoryStatus SummaryMemory::consolidate(std::string_view session_id) {
  auto state = load_state(session_id);
  if (!state) return std::unexpected(std::move(state.error()));
  if (state->pending.size() < min_pending_) return {};

  std::string summary;
  if (llm_) {
    auto written = summarize_with_model(*state);
    // Returning here leaves the file untouched, so the pending exchanges are still there for a
    // later consolidation to fold in.
    if (!written) return std::unexpected(std::move(written.error()));
    summary = std::move(*written);
  } else {
    summary = FallbackSummary(*state, kFallbackMaxBytes);
  }
  state->summary = std::move(summary);
  // Emptied in the same save that stores the new summary; otherwise the next consolidation would
  // fold the same exchanges in again.
  state->pending.clear();
  state->updated_at_ns = now_nanos();
  return save_state(session_id, *state);
}

}  // namespace vesk
