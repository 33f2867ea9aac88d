#include "storage/redis_ops/dequeue.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <unordered_set>
#include <utility>

#include "common/checked.h"
#include "common/error.h"
#include "common/log.h"
#include "common/number_text.h"
#include "common/test_knob.h"
#include "model/job_json.h"
#include "storage/ops/dispatch.h"
#include "storage/ops/job_control.h"
#include "storage/redis/documents.h"
#include "storage/redis/optimistic_write.h"
#include "storage/redis/scripts.h"
#include "storage/redis_ops/cascade.h"
#include "storage/redis_ops/claims.h"
#include "storage/redis_ops/job_records.h"

namespace tarvel {
namespace {

constexpr std::string_view kLogTarget = "tarvel_core::storage";

// The score one priority spans in queue:<q>:pending (pending_order_score).
constexpr double kPriorityBand = 1e13;

TestKnob<RedisDequeueKnobs> g_knobs;

RedisDequeueKnobs current_knobs() { return g_knobs.get(); }

// ---- documents ----------------------------------------------------------------------------

// A stored job document; one that does not read fails the call (Json).
Job parse_job(std::string_view text) { return *decode_document(text, Unreadable::Fail, job_from_json); }

std::string document_of(const Job& job) {
  std::string out;
  serialize_job(job, out);
  return out;
}

// A job this call took: the job as the take wrote it, that text, and the
// epoch of the claim the call wrote for it (claiming forms).
struct Taken {
  Job job;
  std::string document;
  std::optional<int64_t> epoch;
};

bool run_take(const RedisStore& store, RedisConnection& conn, const Job& job, std::string_view read_document,
              std::string_view written_document, std::string_view pending_key) {
  const RedisKeys keys = store.keys();
  const std::string job_key = keys.job(job.id);
  const std::string pending_status = keys.jobs_status(static_cast<int32_t>(JobStatus::Pending));
  const std::string running_status = keys.jobs_status(static_cast<int32_t>(JobStatus::Running));
  const std::optional<std::string> debounce = redis_job_debounce_key(store, job);
  std::vector<std::string_view> script_keys = {job_key, pending_status, running_status, pending_key};
  if (debounce) script_keys.push_back(*debounce);
  const std::string_view args[] = {job.id, written_document, read_document};
  const ScriptReply reply = run_script(conn, redis_take_pending_script(), script_keys, args);
  return reply.kind() == ScriptReply::Kind::Integer && reply.integer() == 1;
}

// A take decided on and not yet sent: the job as the take writes it, the
// text it was read as and the text the take writes.
struct QueuedTake {
  Job job;
  std::string read_document;
  std::string written_document;
};

// ---- one queue's walk ---------------------------------------------------------------------

class QueueWalk {
 public:
  // With an owner, each job is claimed for it as it is taken, in the
  // take's script (redis_take_and_claim_script).
  QueueWalk(const RedisStore& store, RedisConnection& conn, std::string_view queue, int64_t now,
            const NamespaceScope& scope, const RedisDequeueKnobs& knobs, std::optional<std::string_view> owner)
      : store_(store),
        keys_(store.keys()),
        conn_(conn),
        pending_(keys_.queue_pending(queue)),
        job_prefix_(keys_.job("")),
        depends_on_suffix_(keys_.job_depends_on("").substr(job_prefix_.size())),
        archived_prefix_(keys_.archived("")),
        archived_complete_(keys_.archived_status(static_cast<int32_t>(JobStatus::Complete))),
        now_(now),
        scope_(scope),
        knobs_(knobs),
        owner_(owner) {}

  // The candidates this walk archived as expired, for the cascade after it.
  const std::vector<std::string>& expired() const { return expired_; }
  // The members this walk read from the pending set.
  int64_t members_read() const { return members_read_; }

  // Takes up to `wanted` jobs, appending each to `taken` as it is taken, so
  // that a caller catching an error knows every job already taken.
  //
  // The window is read in pieces (kDequeueFirstReadSpare): a read of
  // `count` members, growing from the jobs wanted and a few more, and never
  // more than the window's due candidates still unmet, so that a walk whose
  // first candidates are taken reads and fetches only those. The members
  // read in all stay within kRedisDequeueWindowsPerQueue windows.
  void run(size_t wanted, int64_t window, std::vector<Taken>& taken, RedisDequeueResume* resume,
           std::string_view slot) {
    if (window <= 0) return;
    const size_t goal = taken.size() + wanted;
    std::string min = "-inf";
    int64_t offset = 0;
    int64_t met = 0;  // due candidates of the caller's namespace
    const int64_t budget = saturating_mul<int64_t>(window, kRedisDequeueWindowsPerQueue);
    int64_t read = 0;  // members read so far
    int64_t piece = std::min(window, saturating_add(static_cast<int64_t>(wanted), kDequeueFirstReadSpare));
    while (read < budget) {
      const int64_t limit = std::min({piece, window - met, budget - read});
      const Members m = read_members(min, offset, limit, std::nullopt);
      const size_t n = m.ids.size();
      if (n == 0) return;
      int64_t stays_at_last = 0;  // members left in the set at the window's last score
      for (size_t i = 0; i < n; ++i) {
        bool stays = true;
        if (seen_.insert(m.ids[i]).second) stays = judge(m.ids[i], m.docs[i], m.blocking[i], met);
        if (taken.size() + queued_.size() >= goal) {
          send_takes(taken);
          if (taken.size() >= goal) return;
        }
        if (stays && m.scores[i] == m.scores[n - 1]) ++stays_at_last;
      }
      send_takes(taken);
      if (taken.size() >= goal) return;
      if (static_cast<int64_t>(n) < limit) return;
      read += static_cast<int64_t>(n);
      if (met >= window) {
        // Every member read was judged: the read past goes on after the last.
        last_judged_ = RedisDequeuePlace{m.scores[n - 1], m.ids[n - 1]};
        read_past_window(window, goal, taken, resume, slot);
        return;
      }
      piece = std::min(window, saturating_mul<int64_t>(piece, kDequeueReadGrowth));

      // Read on past the window (see dequeue.h). A score's place in its band
      // is its due time; scores above 2^53 are even doubles, hence the
      // margin of 2 ms before a band is judged not yet due.
      const double last = std::strtod(m.scores[n - 1].c_str(), nullptr);
      const double band = std::floor(last / kPriorityBand);
      if (last - band * kPriorityBand > static_cast<double>(now_) + 2.0) {
        // Due later, and so is the rest of its band: go on at the next one.
        min = f64_to_string((band + 1.0) * kPriorityBand);
        offset = 0;
      } else if (m.scores[n - 1] == min) {
        offset += stays_at_last;
      } else {
        min = m.scores[n - 1];
        offset = stays_at_last;
      }
    }
  }

 private:
  // The members one read of the pending set gave, in order.
  struct Members {
    std::vector<std::string> ids;
    std::vector<std::string> scores;
    std::vector<std::optional<std::string>> docs;
    std::vector<std::optional<std::string>> blocking;
  };

  // The members, their documents and their dependencies' state in one round
  // trip: from `min` at `offset`, or ranked after `after` while it is still
  // in the set (redis_pending_window_script).
  Members read_members(const std::string& min, int64_t offset, int64_t count,
                       const std::optional<std::string>& after) {
    std::vector<std::string> args = {min,         i64_to_string(offset), i64_to_string(count), job_prefix_,
                                     depends_on_suffix_, archived_prefix_, archived_complete_};
    if (after) args.push_back(*after);
    std::vector<std::string_view> views(args.begin(), args.end());
    const std::string_view keys[] = {pending_};
    const RedisReply range = conn_.eval(redis_pending_window_script(), keys, views);
    const std::vector<RedisReply>& flat = range.array();
    if (flat.size() % 4 != 0) {
      throw QueueError::redis(
          fmt::format("unexpected reply: the pending window's read answered {} items", flat.size()));
    }
    const size_t n = flat.size() / 4;
    members_read_ += static_cast<int64_t>(n);
    Members m;
    m.ids.reserve(n);
    m.scores.reserve(n);
    m.docs.reserve(n);
    m.blocking.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      m.ids.push_back(flat[4 * i].text());
      m.scores.push_back(flat[4 * i + 1].text());
      m.docs.push_back(flat[4 * i + 2].string_or_nil());
      m.blocking.push_back(flat[4 * i + 3].string_or_nil());
    }
    return m;
  }

  // A whole window of due candidates met and jobs still wanted: reads on
  // past it by rank, for at most `window` more members, from where the last
  // such read of this queue stopped when that is past the window
  // (dequeue_resume.h). Every member read counts, due or not, so the read
  // stays bounded whatever the set holds.
  void read_past_window(int64_t window, size_t goal, std::vector<Taken>& taken, RedisDequeueResume* resume,
                        std::string_view slot) {
    if (!last_judged_) return;
    RedisDequeuePlace from = *last_judged_;
    if (resume) {
      std::optional<RedisDequeuePlace> kept = resume->get(std::string(slot));
      if (kept && comes_after(*kept, from)) from = std::move(*kept);
    }
    int64_t room = window;
    bool read_out = false;
    int64_t met = 0;
    while (room > 0 && taken.size() < goal && !read_out) {
      const int64_t asked = room;
      const Members m = read_members(from.score, 0, asked, from.id);
      const size_t n = m.ids.size();
      room -= static_cast<int64_t>(n);
      read_out = static_cast<int64_t>(n) < asked;
      for (size_t i = 0; i < n && taken.size() < goal; ++i) {
        if (seen_.insert(m.ids[i]).second) judge(m.ids[i], m.docs[i], m.blocking[i], met);
        last_judged_ = RedisDequeuePlace{m.scores[i], m.ids[i]};
        if (taken.size() + queued_.size() >= goal) send_takes(taken);
      }
      send_takes(taken);
      if (n > 0) from = RedisDequeuePlace{m.scores[n - 1], m.ids[n - 1]};
    }
    if (resume) {
      resume->set(std::string(slot), read_out && taken.size() < goal ? std::nullopt : last_judged_);
    }
  }

  // Whether `a` comes after `b` in the pending set's order (score, then id).
  static bool comes_after(const RedisDequeuePlace& a, const RedisDequeuePlace& b) {
    const double sa = std::strtod(a.score.c_str(), nullptr);
    const double sb = std::strtod(b.score.c_str(), nullptr);
    if (sa != sb) return sa > sb;
    return a.id > b.id;
  }

  // Judges one member; true when it stays in the pending set. A member to
  // take is queued for send_takes, which takes it unless it changed since it
  // was read (it then leaves the set all the same, or was never in it).
  // `blocking`: the document of the member's first dependency that may
  // block it, as the window's read found it.
  bool judge(const std::string& id, const std::optional<std::string>& document,
             const std::optional<std::string>& blocking, int64_t& met) {
    if (!document) {
      conn_.command({"ZREM", pending_, id});
      return false;
    }
    Job job = parse_job(*document);
    if (job.status != JobStatus::Pending || job.scheduled_at > now_) return true;
    if (!scope_.owns(job.namespace_)) return true;
    ++met;
    if (job.expires_at && now_ > *job.expires_at) {
      archive_expired(id);
      return false;
    }
    if (job.has_deps && !dependencies_complete(id, blocking)) return true;

    job.status = JobStatus::Running;
    job.started_at = now_;
    std::string written = document_of(job);
    if (knobs_.before_take) knobs_.before_take(id);
    queued_.push_back(QueuedTake{std::move(job), *document, std::move(written)});
    return false;
  }

  // Sends the queued takes in one pipeline and appends each job taken to
  // `taken` (with an owner, with the epoch of its claim when the take won
  // one). A take the server failed is thrown after the others are
  // recorded, so the caller puts back every job that was taken.
  void send_takes(std::vector<Taken>& taken) {
    if (queued_.empty()) return;
    std::vector<QueuedTake> batch = std::move(queued_);
    queued_.clear();
    const std::string pending_status = keys_.jobs_status(static_cast<int32_t>(JobStatus::Pending));
    const std::string running_status = keys_.jobs_status(static_cast<int32_t>(JobStatus::Running));
    const std::string claims_index = owner_ ? keys_.exec_claims_by_time() : std::string();
    std::vector<std::string> job_keys;
    std::vector<std::string> claim_keys;
    std::vector<RedisNewClaim> claims;
    std::vector<std::optional<std::string>> debounces;
    job_keys.reserve(batch.size());
    claim_keys.reserve(batch.size());
    claims.reserve(batch.size());
    debounces.reserve(batch.size());
    std::vector<RedisConnection::ScriptCall> calls;
    calls.reserve(batch.size());
    for (const QueuedTake& q : batch) {
      job_keys.push_back(keys_.job(q.job.id));
      debounces.push_back(redis_job_debounce_key(store_, q.job));
      if (owner_) {
        claim_keys.push_back(keys_.exec_claim(q.job.id));
        claims.push_back(redis_new_claim(*owner_, now_));
      }
    }
    for (size_t i = 0; i < batch.size(); ++i) {
      RedisConnection::ScriptCall call{{job_keys[i], pending_status, running_status, pending_},
                                       {batch[i].job.id, batch[i].written_document, batch[i].read_document}};
      if (owner_) {
        call.keys.insert(call.keys.end(), {claim_keys[i], claims_index});
        call.args.insert(call.args.end(), {claims[i].value, claims[i].life_ms, claims[i].score});
      }
      if (debounces[i]) call.keys.push_back(*debounces[i]);
      calls.push_back(std::move(call));
    }
    const std::vector<RedisReply> replies =
        conn_.eval_batch(owner_ ? redis_take_and_claim_script() : redis_take_pending_script(), calls);
    std::optional<QueueError> failed;
    for (size_t i = 0; i < batch.size(); ++i) {
      std::optional<int64_t> epoch;
      try {
        if (replies[i].is_error()) throw QueueError::redis(replies[i].error());
        const ScriptReply reply = decode_script_reply(replies[i]);
        if (reply.kind() != ScriptReply::Kind::Integer || reply.integer() < 1) continue;
        if (owner_ && reply.integer() == 2) epoch = claims[i].epoch;
      } catch (const QueueError& e) {
        if (!failed) failed = e;
        continue;
      }
      redis_reindex_subscription_backlog(store_, conn_, batch[i].job, JobStatus::Running);
      taken.push_back(Taken{std::move(batch[i].job), std::move(batch[i].written_document), epoch});
    }
    if (failed) throw *failed;
  }

  // Archives the expired candidate as Cancelled, only while it is still
  // Pending, expired and in jobs:status:0 when read again under WATCH.
  void archive_expired(const std::string& id) {
    if (knobs_.before_expiry_archive) knobs_.before_expiry_archive(id);
    const std::string job_key = keys_.job(id);
    const std::string pending_status = keys_.jobs_status(static_cast<int32_t>(JobStatus::Pending));
    const auto archived = redis_optimistic_write(conn_, {job_key}, [&](RedisConnection& conn) -> std::optional<RedisCommands> {
      RedisCommands reads;
      reads.add({"GET", job_key});
      reads.add({"SISMEMBER", pending_status, id});
      const std::vector<RedisReply> now_read = conn.pipeline(reads);
      const std::optional<std::string> document = now_read[0].string_or_nil();
      if (!document || now_read[1].integer() != 1) return std::nullopt;
      Job job = parse_job(*document);
      if (job.status != JobStatus::Pending || !job.expires_at || now_ <= *job.expires_at) return std::nullopt;
      job.status = JobStatus::Cancelled;
      job.completed_at = now_;
      job.error = std::string(kExpiredBeforeExecution);
      RedisCommands body;
      body.add({"ZREM", pending_, id});
      redis_job_write_commands(store_, body, job, static_cast<int32_t>(JobStatus::Pending), document_of(job));
      return body;
    });
    if (archived) expired_.push_back(id);
  }

  // Whether every dependency the store still has is Complete, live or
  // archived. The window's read answered the first one that may block (a
  // live job, or an archived one not indexed Complete): none means none
  // blocks, one not Complete blocks. Only one read Complete all the same (a
  // live document written so) reads them all (one SMEMBERS, then one
  // pipeline over both places).
  bool dependencies_complete(const std::string& id, const std::optional<std::string>& blocking) {
    if (!blocking) return true;
    if (parse_job(*blocking).status != JobStatus::Complete) return false;
    const RedisReply members = conn_.command({"SMEMBERS", keys_.job_depends_on(id)});
    if (members.array().empty()) return true;
    std::vector<std::string> places;
    places.reserve(2 * members.array().size());
    for (const RedisReply& m : members.array()) {
      places.push_back(keys_.job(m.text()));
      places.push_back(keys_.archived(m.text()));
    }
    const std::vector<std::optional<std::string>> texts = redis_get_texts(conn_, places);
    for (size_t i = 0; i + 1 < texts.size(); i += 2) {
      const std::optional<std::string>& text = texts[i] ? texts[i] : texts[i + 1];
      if (!text) continue;  // gone from the store: blocks nothing
      if (parse_job(*text).status != JobStatus::Complete) return false;
    }
    return true;
  }

  const RedisStore& store_;
  const RedisKeys keys_;
  RedisConnection& conn_;
  const std::string pending_;
  const std::string job_prefix_;  // job:<id> without the id
  const std::string depends_on_suffix_;  // job:<id>:depends_on after job:<id>
  const std::string archived_prefix_;  // archived:<id> without the id
  const std::string archived_complete_;  // archived:status:<Complete>
  const int64_t now_;
  const NamespaceScope& scope_;
  const RedisDequeueKnobs& knobs_;
  const std::optional<std::string_view> owner_;
  std::vector<std::string> expired_;
  std::vector<QueuedTake> queued_;
  std::unordered_set<std::string> seen_;
  std::optional<RedisDequeuePlace> last_judged_;
  int64_t members_read_ = 0;
};

void trace_walk(std::string_view queue, const QueueWalk& walk) {
  if (auto trace = g_dequeue_read_trace.get()) trace(queue, walk.members_read());
}

// The expiries of a walk are committed; their dependents can never run.
void cascade_expired(const RedisStore& store, RedisConnection& conn, const QueueWalk& walk, int64_t now) {
  redis_cancel_dependents_of(store, conn, walk.expired(), kDependencyCancelled, NamespaceScope::any(), now);
}

int64_t batch_window(size_t wanted) {
  constexpr size_t kCapped = static_cast<size_t>(kBatchDequeueWindowCap / 4);
  return wanted >= kCapped ? kBatchDequeueWindowCap : static_cast<int64_t>(4 * wanted);
}

// ---- the put-back after a failure --------------------------------------------------------

// Whether `value` is the claim this call wrote: exactly it when the epoch is
// known, else any claim of `owner` at `now` (a failed batch claim may have
// written claims whose epochs the call never learnt).
bool is_our_claim(const std::optional<std::string>& value, std::string_view owner, int64_t now,
                  const std::optional<int64_t>& epoch) {
  if (!value) return false;
  if (epoch) return *value == redis_claim_value(owner, now, *epoch);
  return value->starts_with(fmt::format("{}:{}.", owner, now));
}

void put_back_one(const RedisStore& store, RedisConnection& conn, const Taken& t, int64_t now,
                  std::optional<std::string_view> owner) {
  const RedisKeys keys = store.keys();
  const std::string job_key = keys.job(t.job.id);
  const std::string claim_key = keys.exec_claim(t.job.id);
  std::vector<std::string_view> watched = {job_key};
  if (owner) watched.push_back(claim_key);
  redis_optimistic_write(conn, watched, [&](RedisConnection& c) -> std::optional<RedisCommands> {
    RedisCommands reads;
    reads.add({"GET", job_key});
    if (owner) reads.add({"GET", claim_key});
    const std::vector<RedisReply> read = c.pipeline(reads);
    RedisCommands body;
    if (read[0].string_or_nil() == t.document) {
      Job back = t.job;
      back.status = JobStatus::Pending;
      back.started_at.reset();
      redis_write_pending_commands(store, body, back, static_cast<int32_t>(JobStatus::Running),
                                   /*release_claim=*/false, document_of(back));
    }
    if (owner && is_our_claim(read[1].string_or_nil(), *owner, now, t.epoch)) {
      redis_clear_claim_commands(store, body, t.job.id);
    }
    if (body.empty()) return std::nullopt;
    return body;
  });
}

// Puts the jobs a failing call took back to Pending (see dequeue.h). Never
// throws: the call's own error is what its caller sees.
void put_back(const RedisStore& store, const std::vector<Taken>& taken, int64_t now,
              std::optional<std::string_view> owner) noexcept {
  if (taken.empty()) return;
  size_t failed = 0;
  std::string first_error;
  try {
    RedisConnection conn = open_redis_connection(store);
    for (const Taken& t : taken) {
      try {
        put_back_one(store, conn, t, now, owner);
      } catch (const std::exception& e) {
        if (failed++ == 0) first_error = e.what();
      }
    }
  } catch (const std::exception& e) {
    failed = taken.size();
    first_error = e.what();
  }
  if (failed != 0) {
    log_warn(kLogTarget, "could not put {} dequeued job(s) back to Pending: {}", failed, first_error);
  }
}

// ---- the calls ----------------------------------------------------------------------------

// Walks the queues in order, one connection each, while jobs are wanted;
// with an owner each job is claimed as it is taken. On any failure every
// job taken goes back before the error is rethrown.
std::vector<Taken> walk_queues(const RedisStore& store, const std::vector<std::string>& queues, int64_t now,
                               const NamespaceScope& scope, size_t limit,
                               std::optional<std::string_view> owner, RedisDequeueResume* resume) {
  std::vector<Taken> taken;
  if (limit == 0 || queues.empty()) return taken;
  const RedisDequeueKnobs knobs = current_knobs();
  try {
    for (const std::string& queue : queues) {
      if (taken.size() >= limit) break;
      const size_t remaining = limit - taken.size();
      RedisConnection conn = open_redis_connection(store);
      QueueWalk walk(store, conn, queue, now, scope, knobs, owner);
      walk.run(remaining, batch_window(remaining), taken, resume, dequeue_resume_slot(queue, scope, false));
      trace_walk(queue, walk);
      cascade_expired(store, conn, walk, now);
    }
  } catch (...) {
    put_back(store, taken, now, owner);
    throw;
  }
  return taken;
}

std::vector<Job> jobs_of(std::vector<Taken> taken) {
  std::vector<Job> out;
  out.reserve(taken.size());
  for (Taken& t : taken) out.push_back(std::move(t.job));
  return out;
}

}  // namespace

bool redis_take_pending_job(const RedisStore& store, RedisConnection& conn, const Job& job,
                            std::string_view read_document, std::string_view pending_key) {
  return run_take(store, conn, job, read_document, document_of(job), pending_key);
}

namespace {

// One queue's walk for a single job (claimed for `owner` as it is taken,
// when there is one), then the cascade of what it expired; a failing
// cascade puts the taken job back and is thrown.
std::vector<Taken> take_one(const RedisStore& store, RedisConnection& conn, std::string_view queue, int64_t now,
                            const NamespaceScope& scope, const RedisDequeueKnobs& knobs,
                            std::optional<std::string_view> owner, RedisDequeueResume* resume) {
  std::vector<Taken> taken;
  QueueWalk walk(store, conn, queue, now, scope, knobs, owner);
  walk.run(1, kDequeueWindow, taken, resume, dequeue_resume_slot(queue, scope, false));
  trace_walk(queue, walk);
  try {
    cascade_expired(store, conn, walk, now);
  } catch (...) {
    put_back(store, taken, now, owner);
    throw;
  }
  return taken;
}

}  // namespace

std::optional<Job> redis_dequeue_next(const RedisStore& store, std::string_view queue, int64_t now,
                                      const NamespaceScope& scope, RedisDequeueResume* resume) {
  RedisConnection conn = open_redis_connection(store);
  // The walk keeps a reference to the knobs: they must outlive it.
  const RedisDequeueKnobs knobs = current_knobs();
  std::vector<Taken> taken = take_one(store, conn, queue, now, scope, knobs, std::nullopt, resume);
  if (taken.empty()) return std::nullopt;
  return std::move(taken.front().job);
}

std::vector<Job> redis_dequeue_queue_batch(const RedisStore& store, std::string_view queue, int64_t now,
                                           const NamespaceScope& scope, size_t limit,
                                           RedisDequeueResume* resume) {
  return jobs_of(walk_queues(store, {std::string(queue)}, now, scope, limit, std::nullopt, resume));
}

std::vector<Job> redis_dequeue_batch(const RedisStore& store, const std::vector<std::string>& queues, int64_t now,
                                     const NamespaceScope& scope, size_t limit, RedisDequeueResume* resume) {
  return jobs_of(walk_queues(store, queues, now, scope, limit, std::nullopt, resume));
}

std::vector<ClaimedJob> redis_dequeue_claim_batch(const RedisStore& store, const std::vector<std::string>& queues,
                                                  int64_t now, const NamespaceScope& scope, size_t limit,
                                                  std::string_view owner, RedisDequeueResume* resume) {
  std::vector<ClaimedJob> out;
  for (Taken& t : walk_queues(store, queues, now, scope, limit, owner, resume)) {
    out.push_back(ClaimedJob{std::move(t.job), t.epoch});
  }
  return out;
}

std::optional<ClaimedJob> redis_dequeue_claim_next(const RedisStore& store, const std::vector<std::string>& queues,
                                                   int64_t now, const NamespaceScope& scope,
                                                   std::string_view owner, RedisDequeueResume* resume) {
  const RedisDequeueKnobs knobs = current_knobs();
  for (const std::string& queue : queues) {
    RedisConnection conn = open_redis_connection(store);
    std::vector<Taken> taken = take_one(store, conn, queue, now, scope, knobs, owner, resume);
    if (taken.empty()) continue;
    return ClaimedJob{std::move(taken.front().job), taken.front().epoch};
  }
  return std::nullopt;
}

void set_redis_dequeue_knobs(RedisDequeueKnobs knobs) {
  g_knobs.set(std::move(knobs));
}

}  // namespace tarvel
