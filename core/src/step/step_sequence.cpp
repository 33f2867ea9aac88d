/*
 * Replays a job's recorded durable steps against the steps an attempt begins. build indexes the
 * records, sequence_begin_step matches each new step to a record or opens a new pending one, and
 * the run and sleep variants turn that into their decisions. Unkeyed steps must meet the records
 * in order through a cursor that skips claimed records, while keyed steps are looked up anywhere.
 * At most one step is pending, and sequence_commit_step must close it before another begins; a
 * mismatch becomes an error quoting a window of keys around the point of difference.
 */
#include "step/step_sequence.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "step/key.h"

namespace tarvel {

namespace {

constexpr size_t kWindowBefore = 5;
constexpr size_t kWindowAfter = 6;  // the center and five after it

std::string kind_name(StepKind kind) {
  return std::string(step_kind_variant_name(kind));
}

std::vector<std::string> recorded_keys(const StepSequence& s) {
  std::vector<std::string> keys;
  keys.reserve(s.recorded.size());
  for (const StepRecord& r : s.recorded) keys.push_back(r.step_key);
  return keys;
}

}  // namespace

StepSequence StepSequence::build(std::string job_id, std::vector<StepRecord> recorded) {
  StepSequence s;
  s.job_id = std::move(job_id);
  s.recorded = std::move(recorded);
  // One flag per record, set once that record is matched in this attempt.
  s.claimed.assign(s.recorded.size(), false);
  for (size_t i = 0; i < s.recorded.size(); ++i) {
    s.recorded_positions.emplace(s.recorded[i].step_key, i);
    // Records without a result add nothing to total_bytes.
    if (s.recorded[i].result) s.total_bytes += s.recorded[i].result->size();
  }
  // New steps take their seq from step_count, so they number after the records.
  s.step_count = s.recorded.size();
  return s;
}

std::string render_key_window(const std::vector<std::string>& keys, size_t center) {
  if (keys.empty()) return "(none)";
  const size_t n = keys.size();
  // Example: 20 keys, center 10: hi is 16 and lo is 5, giving "…(5 earlier), " then keys 5 to 15,
  // then ", …(4 more)".
  const size_t hi = std::min(center + kWindowAfter, n);
  // Clamping to hi keeps lo from passing hi when center lies past the end.
  const size_t lo = std::min(center < kWindowBefore ? 0 : center - kWindowBefore, hi);
  std::string out;
  if (lo > 0) out += fmt::format("…({} earlier), ", lo);
  for (size_t i = lo; i < hi; ++i) {
    if (i > lo) out += ", ";
    out += clip_step_text(keys[i]);
  }
  if (center + kWindowAfter < n) out += fmt::format(", …({} more)", n - hi);
  return out;
}

QueueError sequence_divergence_error(const StepSequence& s, size_t position, std::string_view new_key,
                                     StepKind new_kind) {
  const StepRecord& r = s.recorded[position];
  StepSequenceChange change;
  change.job_id = s.job_id;
  change.position = position;
  change.recorded = render_key_window(recorded_keys(s), position);
  // The running window centers on the newest begun key, the step now being started.
  change.running = render_key_window(s.begun, s.begun.empty() ? 0 : s.begun.size() - 1);
  // Different keys are quoted alone; equal keys mean the kinds differed, so each kind is named.
  if (r.step_key != new_key) {
    change.was = fmt::format("'{}'", clip_step_text(r.step_key));
    change.now = fmt::format("'{}'", clip_step_text(new_key));
  } else {
    change.was = fmt::format("'{}' as a {} step", r.step_key, kind_name(r.kind));
    change.now = fmt::format("'{}' as a {} step", new_key, kind_name(new_kind));
  }
  return QueueError::step_sequence_changed(std::move(change));
}

std::variant<StepReplay, StepNew> sequence_begin_step(StepSequence& s, std::string_view name,
                                                      const std::optional<std::string>& key, StepKind kind) {
  // Counts earlier unkeyed steps of this name in this attempt; keyed steps never advance it.
  const auto occurrence_it = s.occurrences.find(std::string(name));
  const uint32_t occurrence = occurrence_it == s.occurrences.end() ? 0 : occurrence_it->second;
  const std::string step_key =
      key ? validate_step_key(name, *key) : derive_numbered_step_key(name, occurrence);

  // The key is built first so that the message can quote it.
  if (s.pending) {
    throw QueueError::config(fmt::format("step '{}' of job {} started while step '{}' is still uncommitted",
                                         clip_step_text(step_key), s.job_id,
                                         clip_step_text(s.pending->step_key)));
  }
  // The key is recorded before matching, so a repeat is refused even where it would replay a
  // record.
  if (!s.used_keys.insert(step_key).second) {
    throw QueueError::config(fmt::format(
        "step key '{}' was used twice in one attempt of job {}; give each keyed step a key of its own",
        clip_step_text(step_key), s.job_id));
  }
  s.begun.push_back(step_key);

  std::optional<size_t> found;
  if (key) {
    const auto it = s.recorded_positions.find(step_key);
    if (it != s.recorded_positions.end()) found = it->second;
  } else {
    while (s.cursor < s.recorded.size() && s.claimed[s.cursor]) ++s.cursor;
    if (s.cursor < s.recorded.size()) {
      // The next unclaimed record must carry this very key, else the attempt runs its steps in
      // another order than recorded.
      if (s.recorded[s.cursor].step_key != step_key) {
        throw sequence_divergence_error(s, s.cursor, step_key, kind);
      }
      found = s.cursor;
    }
  }

  std::variant<StepReplay, StepNew> decision;
  if (found) {
    // A matching key recorded under another kind diverges as well.
    if (s.recorded[*found].kind != kind) throw sequence_divergence_error(s, *found, step_key, kind);
    decision = StepReplay{*found};
  } else {
    // The new step's seq is step_count, which must fit an int32.
    if (s.step_count > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
      throw QueueError::config(fmt::format("job {} asked for more steps than a sequence can hold", s.job_id));
    }
    StepNew fresh{step_key, static_cast<int32_t>(s.step_count), kind};
    // Stays set until sequence_commit_step receives the same key, seq and kind.
    s.pending = fresh;
    decision = std::move(fresh);
  }
  // Reached only when nothing above threw, so a refused step consumes no occurrence.
  if (!key) s.occurrences[std::string(name)] = occurrence + 1;
  return decision;
}

RunDecision sequence_begin_run(StepSequence& s, std::string_view name,
                               const std::optional<std::string>& key) {
  auto begun = sequence_begin_step(s, name, key, StepKind::Run);
  if (auto* fresh = std::get_if<StepNew>(&begun)) return std::move(*fresh);
  const size_t p = std::get<StepReplay>(begun).position;
  // A replayed run is claimed at once and never becomes pending, so it needs no commit.
  s.claimed[p] = true;
  const StepRecord& r = s.recorded[p];
  // A record without a result replays as empty bytes.
  return RunMemoized{r.step_key, r.result.value_or(Bytes{})};
}

SleepDecision sequence_begin_sleep(StepSequence& s, const std::optional<std::string>& name,
                                   const std::optional<std::string>& key, int64_t now) {
  // An unnamed sleep is named "sleep", so it shares occurrence numbers with other steps of that
  // name.
  auto begun = sequence_begin_step(s, name ? std::string_view(*name) : std::string_view("sleep"), key,
                                   StepKind::Sleep);
  if (auto* fresh = std::get_if<StepNew>(&begun)) return std::move(*fresh);
  const size_t p = std::get<StepReplay>(begun).position;
  const StepRecord& r = s.recorded[p];
  if (!r.wake_at) throw QueueError::sleep_step_divergence(s.job_id, r.seq, clip_step_text(r.step_key));
  s.claimed[p] = true;
  // Before the wake time the record is pending again under its own seq and must be committed; at
  // or after it (now equal to wake_at included) the sleep is over and needs no commit.
  if (now < *r.wake_at) {
    s.pending = PendingStep{r.step_key, r.seq, StepKind::Sleep};
    return SleepResume{r.step_key, r.seq};
  }
  return SleepElapsed{*r.wake_at, r.step_key};
}

void sequence_commit_step(StepSequence& s, std::string_view step_key, int32_t position, StepKind kind) {
  // Key, seq and kind must all match the pending step; a commit with nothing pending is refused
  // too.
  if (s.pending && s.pending->step_key == step_key && s.pending->seq == position && s.pending->kind == kind) {
    s.pending.reset();
    return;
  }
  throw QueueError::config(
      fmt::format("step '{}' of job {} was committed out of turn", clip_step_text(step_key), s.job_id));
}

}  // namespace tarvel
