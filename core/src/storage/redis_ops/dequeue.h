// The dequeue on Redis: taking due jobs of a queue from Pending to Running.
//
// A queue's Pending jobs are the members of queue:<q>:pending, scored by
// pending_order_score (key_space.h), so ascending score is the dequeue's
// order: higher priority first, then earlier due time, ties by id. The walk
// of one queue:
//
//   1. Read the next lowest-scored members (ZRANGEBYSCORE ... LIMIT, with
//      their scores), their documents and whether a dependency blocks
//      each, in one script (redis_pending_window_script): first the jobs wanted
//      and kDequeueFirstReadSpare more, each later read kDequeueReadGrowth
//      times the last, never more than the window's due candidates not yet
//      met.
//   2. Judge each member in order:
//        - no document: a stale member, removed from the pending set;
//        - not Pending, or due later than now: passed over (stays);
//        - another namespace than the caller's, strictly read (a caller
//          without one takes only jobs without one): passed over;
//        - expires_at before now: archived as Cancelled, completed_at = now,
//          error kExpiredBeforeExecution (an expires_at equal to now is
//          still due); not counted against the jobs wanted; once the
//          queue's walk is over, its expired jobs' Pending dependents are
//          cancelled (cascade.h, "dependency cancelled: <id>"), and a
//          failing cascade puts back what the call took;
//        - a dependency (job:<id>:depends_on) live or archived in any status
//          but Complete: passed over; a dependency the store no longer has
//          does not block;
//        - otherwise taken (below).
//   3. A read that was full while jobs are still wanted is followed by the
//      next, but only while fewer than a window's worth of due candidates
//      of the caller's namespace were met (kDequeueWindow for the single
//      dequeue, min(4 x wanted, kBatchDequeueWindowCap) for a batch):
//      members due later and members of other namespaces hold no place in
//      the window. Members of one priority are ordered by due time, so once
//      a read ends on a member due after now, the rest of that priority band
//      (the 10^13 of score the priority spans) is not due either: the next
//      read starts at the next band. At most kRedisDequeueWindowsPerQueue
//      windows' worth of members are read per queue and call, so a queue
//      whose delayed jobs sit in many higher bands can still hide a due job
//      for a poll or two, never for good once the bands ahead fall due.
//   4. A walk that met a whole window of due candidates and still wants
//      jobs reads on past it by rank (ZRANK of the member it goes on after,
//      then ZRANGE), for at most one window more of members, due or not,
//      judged as in 2, from where the last such read of the queue stopped
//      (storage/ops/dequeue_resume.h). So a job behind a window of
//      candidates blocked by dependencies (say, the job they wait on) is
//      reached within a sweep of the queue, while a call reads at most
//      kRedisDequeueWindowsPerQueue windows and one more.
//
// The take is one script (redis_take_pending_script): it writes the job as
// Running with started_at = now only while the id is still in jobs:status:0
// AND the stored document is still the text the walk read. Of two pollers
// reading one candidate only one takes it; a job changed between the read
// and the take (a debounced slide moving its payload or due time, a probe)
// is left for the next poll rather than overwritten with the old text. The
// take moves the id from jobs:status:0 to jobs:status:1 and out of the
// pending set and the debounce index; the subscription backlog follows in a
// logged-only reindex.
//
// The expiry archive is guarded the same way: the job's document is
// WATCHed and read again, and the job is archived only while it is still
// Pending, still expired and still in jobs:status:0, so a job another
// poller took between the scan and the archive runs on untouched.
//
// A batch whose walk fails after it took jobs (in an earlier queue, or
// earlier in the same one) puts each of them back to Pending (started_at
// cleared, pending set, status sets and backlog back) while its document is
// still the one the take wrote, and then throws the error; the claiming
// forms also remove the claims they wrote, each while it is still that
// claim. A failing put-back is logged; the walk's error is what the caller
// sees.
//
// DispatchOrder is not read here: Redis serves every queue oldest first.
//
// Every call opens one connection per queue and closes it on return; a
// limit of 0 or an empty queue list opens none. Errors: the connection
// error, QueueError Redis for a failed command or script, QueueError Json
// for a document that does not read.
//
// Thread safety: any thread, concurrently (one connection per call).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/batch.h"
#include "model/job.h"
#include "model/namespace_scope.h"
#include "storage/ops/dequeue_resume.h"
#include "storage/redis/connection.h"
#include "storage/redis/store.h"

namespace tarvel {

// Windows' worth of members one queue's walk reads at most per call (see
// above).
inline constexpr int kRedisDequeueWindowsPerQueue = 8;

// A member's place in queue:<q>:pending: its score as the set gives it, and
// its id (members of one score are ordered by id).
struct RedisDequeuePlace {
  std::string score;
  std::string id;
};
// Where each queue's reads past its window stopped (step 4 above); a call
// without one reads past the window from its end each time.
using RedisDequeueResume = DequeueResume<RedisDequeuePlace>;

// The take: writes `job` (already Running, started_at set) over job:<id>
// while the id is in jobs:status:0 and job:<id> still holds `read_document`;
// moves the id to jobs:status:1 and out of `pending_key` and the job's
// debounce index. True when this caller took the job.
bool redis_take_pending_job(const RedisStore& store, RedisConnection& conn, const Job& job,
                            std::string_view read_document, std::string_view pending_key);

// The first job of `queue` that could be taken, now Running; none when no
// member of its walk could be.
std::optional<Job> redis_dequeue_next(const RedisStore& store, std::string_view queue, int64_t now,
                                      const NamespaceScope& scope, RedisDequeueResume* resume = nullptr);

// Up to `limit` jobs of one queue, in walk order, each now Running.
std::vector<Job> redis_dequeue_queue_batch(const RedisStore& store, std::string_view queue, int64_t now,
                                           const NamespaceScope& scope, size_t limit,
                                           RedisDequeueResume* resume = nullptr);

// Up to `limit` jobs over the queues in order, each queue asked for what is
// still wanted.
std::vector<Job> redis_dequeue_batch(const RedisStore& store, const std::vector<std::string>& queues, int64_t now,
                                     const NamespaceScope& scope, size_t limit,
                                     RedisDequeueResume* resume = nullptr);

// The claiming forms: each job is claimed for `owner` at `now` as it is
// taken, in the take's script (redis_take_and_claim_script), so a job is
// never Running unclaimed by this call between two round trips. Per job
// taken, the job with its epoch, or with none when another claim already
// held it (the job stays taken). A failure of the walk puts every job of
// the call back, with its claim.
std::vector<ClaimedJob> redis_dequeue_claim_batch(const RedisStore& store, const std::vector<std::string>& queues,
                                                  int64_t now, const NamespaceScope& scope, size_t limit,
                                                  std::string_view owner,
                                                  RedisDequeueResume* resume = nullptr);
// The first queue in order that yields a job gives it, claimed as above.
std::optional<ClaimedJob> redis_dequeue_claim_next(const RedisStore& store, const std::vector<std::string>& queues,
                                                   int64_t now, const NamespaceScope& scope,
                                                   std::string_view owner, RedisDequeueResume* resume = nullptr);

// Test knobs: called, when set, on the walk's thread with the candidate's
// id, between the read of its document and the expiry archive / the take.
// A test uses them to act as another poller or writer would in between.
struct RedisDequeueKnobs {
  std::function<void(std::string_view job_id)> before_expiry_archive;
  std::function<void(std::string_view job_id)> before_take;

  explicit operator bool() const { return before_expiry_archive || before_take; }
};
// Installs the knobs for every later walk of the process (empty ones to
// remove them).
void set_redis_dequeue_knobs(RedisDequeueKnobs knobs);

}  // namespace tarvel
