// The SQL form of the store probe, for SQLite and PostgreSQL: each method
// one short statement (or transaction) of the statements library, or of the
// builder over the table descriptors where the library has none.
#include "support/sql_store_probe.h"

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "common/uuid.h"
#include "model/job_metadata.h"
#include "model/step_kind.h"
#include "storage/schema/coordination_tables.h"
#include "storage/schema/task_logs_table.h"
#include "storage/schema/task_metrics_table.h"
#include "storage/sql/builder.h"
#include "storage/sql_common/archive.h"
#include "storage/statements/archived_jobs_statements.h"
#include "storage/statements/dead_letter_statements.h"
#include "storage/statements/dependency_statements.h"
#include "storage/statements/execution_claims_statements.h"
#include "storage/statements/job_errors_statements.h"
#include "storage/statements/job_steps_statements.h"
#include "storage/statements/jobs_statements.h"

namespace tarvel::testing {
namespace {

namespace st = ::tarvel::statements;
using sql::col;

// Maps each execution_claims column to its ClaimRecord field (worker_id feeds owner);
// claims_select takes its column list from here, and claim_of and claims read rows back through
// it, so the selected columns and the read fields always agree.
constexpr auto kClaimRow = sql::row_columns<ClaimRecord>(
    std::tuple{sql::field(sql::execution_claims.job_id, &ClaimRecord::job_id),
               sql::field(sql::execution_claims.worker_id, &ClaimRecord::owner),
               sql::field(sql::execution_claims.epoch, &ClaimRecord::epoch),
               sql::field(sql::execution_claims.claimed_at, &ClaimRecord::claimed_at)});

// Column-to-field map for one dependency edge, used both to list the columns and to read the rows
// in dependency_edges.
constexpr auto kEdgeRow = sql::row_columns<DependencyEdge>(
    std::tuple{sql::field(sql::job_dependencies.job_id, &DependencyEdge::job_id),
               sql::field(sql::job_dependencies.depends_on_job_id, &DependencyEdge::depends_on)});

// Column-to-field map for a delivery row; deliveries selects exactly these columns and reads each
// row back through the same map.
constexpr auto kDeliveryRow = sql::row_columns<DeliveryRecord>(
    std::tuple{sql::field(sql::topic_deliveries.topic, &DeliveryRecord::topic),
               sql::field(sql::topic_deliveries.subscription_name, &DeliveryRecord::subscription_name),
               sql::field(sql::topic_deliveries.message_id, &DeliveryRecord::message_id),
               sql::field(sql::topic_deliveries.acked, &DeliveryRecord::acked),
               sql::field(sql::topic_deliveries.attempts, &DeliveryRecord::attempts),
               sql::field(sql::topic_deliveries.lease_expires_at, &DeliveryRecord::lease_expires_at),
               sql::field(sql::topic_deliveries.delivered_at, &DeliveryRecord::delivered_at)});

// The publication pair of a job or dead-letter row, and the entry's shed flag.
struct PairRow {
  // Both halves are optional because the columns may be NULL; pair_of decides whether the
  // combination is valid.
  std::optional<std::string> topic;
  std::optional<std::string> subscription;
  static constexpr auto columns() { return std::tuple{&PairRow::topic, &PairRow::subscription}; }
};
// Read by a second select on the same dead_letter id in dead_letter_of_job; its shed value
// replaces the one in the detail entry.
struct DeadLetterExtraRow {
  std::optional<std::string> topic;
  std::optional<std::string> subscription;
  bool shed = false;
  static constexpr auto columns() {
    return std::tuple{&DeadLetterExtraRow::topic, &DeadLetterExtraRow::subscription,
                      &DeadLetterExtraRow::shed};
  }
};

// Both present gives the pair, both absent gives nullopt, and exactly one present throws; for
// example topic "t" with a NULL subscription on job "j1" throws "job j1 holds half a publication
// pair".
std::optional<TopicSubscription> pair_of(std::optional<std::string> topic,
                                         std::optional<std::string> subscription, std::string_view what) {
  if (topic.has_value() != subscription.has_value()) {
    throw std::runtime_error(std::string(what) + " holds half a publication pair");
  }
  if (!topic) return std::nullopt;
  return TopicSubscription{std::move(*topic), std::move(*subscription)};
}

// The table of a kind of record, and the column naming the job it belongs
// to (where it belongs to one).
struct RecordTable {
  sql::TableRef table;
  // Empty for Replay and Delivery, whose tables have no job column; count_of_job refuses those
  // kinds.
  std::optional<sql::Column> job_id;
};

// Every enumerator returns from inside the switch; there is no default, so a new Record kind with
// no case here falls through to the throw below.
RecordTable table_of(Record kind) {
  switch (kind) {
    case Record::Claim:
      return {sql::execution_claims, sql::execution_claims.job_id};
    case Record::Step:
      return {sql::job_steps, sql::job_steps.job_id};
    case Record::DependencyEdge:
      return {sql::job_dependencies, sql::job_dependencies.job_id};
    case Record::JobError:
      return {sql::job_errors, sql::job_errors.job_id};
    case Record::TaskLog:
      return {sql::task_logs, sql::task_logs.job_id};
    case Record::TaskMetric:
      return {sql::task_metrics, sql::task_metrics.job_id};
    case Record::Replay:
      return {sql::replay_history, std::nullopt};
    case Record::DeadLetter:
      return {sql::dead_letter, sql::dead_letter.original_job_id};
    case Record::Delivery:
      return {sql::topic_deliveries, std::nullopt};
  }
  // Reached only by a value outside the listed enumerators.
  throw std::logic_error("unknown record kind");
}

// A text as a SQL string literal.
std::string literal(std::string_view text) {
  // Each single quote is doubled, so "it's" becomes 'it''s'; the trigger texts below build their
  // messages and queue names through this.
  std::string out = "'";
  for (const char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

// Every method checks out its own pooled connection, except those that must run several statements
// or a transaction together, which hold one connection for the whole call. The methods are const;
// only the undo list of trigger drops changes, under mutex_.
class SqlStoreProbe final : public StoreProbe {
 public:
  explicit SqlStoreProbe(const Storage& storage) : storage_(storage), store_(storage.sql()) {}

  int64_t count_jobs(JobPlace place, std::optional<JobStatus> status) const override {
    // Any place other than Live counts the archive; the table comes from the chosen column, so the
    // FROM and the WHERE can never name different tables.
    const sql::Column status_column = place == JobPlace::Live ? sql::jobs.status : sql::archived_jobs.status;
    sql::Select s;
    s.column(sql::count_star()).from(sql::TableRef(status_column.table));
    // The status is compared as its int32 value, the form it is stored in.
    if (status) s.where(col(status_column) == static_cast<int32_t>(*status));
    return one<int64_t>(s.build(d()));
  }

  bool has_job(JobPlace place, std::string_view id) const override {
    const sql::Column id_column = place == JobPlace::Live ? sql::jobs.id : sql::archived_jobs.id;
    // A count above zero rather than a row fetch, so an absent id gives false instead of a missing
    // row.
    return one<int64_t>(sql::Select()
                            .column(sql::count_star())
                            .from(sql::TableRef(id_column.table))
                            .where(col(id_column) == id)
                            .build(d())) > 0;
  }

  // Every column of the insert image except id becomes a SET, with an absent value written as
  // NULL; the publication columns are then set from the pair held in job.notes, or cleared to NULL
  // when the notes hold none.
  void rewrite_job(const Job& job) const override {
    const sql::InsertRow values = sql::insert_values(st::kJobRow.fields, job);
    sql::Update update(sql::jobs);
    for (const sql::InsertRow::Slot& slot : values.slots()) {
      if (slot.column == sql::jobs.id) continue;
      update.set(slot.column, slot.value ? sql::Arg(*slot.value) : sql::Arg(std::nullopt));
    }
    const std::optional<TopicSubscription> pair = topic_subscription_from_metadata(job.notes);
    update.set(sql::jobs.topic, pair ? sql::Arg(pair->topic) : sql::Arg(std::nullopt));
    update.set(sql::jobs.subscription_name, pair ? sql::Arg(pair->subscription) : sql::Arg(std::nullopt));
    update.where(col(sql::jobs.id) == job.id);
    // Exactly one row must change; zero means no live job has this id.
    if (execute(update.build(d())) != 1) throw std::runtime_error("no live job " + job.id + " to rewrite");
  }

  // The row is read and changed only in memory, then sql_archive_job runs inside a write
  // transaction on the same connection, so the read and the archive share one connection; the
  // returned job carries the new status and completed_at.
  Job finish_job(std::string_view id, JobStatus status, int64_t completed_at) const override {
    PooledConnection conn = store_.checkout();
    std::optional<Job> job = conn->first(st::select_jobs_row_by_id(d(), id), st::kJobRow);
    if (!job) throw std::runtime_error("no live job " + std::string(id) + " to finish");
    job->status = status;
    job->completed_at = completed_at;
    sql::with_transaction(*conn, write_tx(store_), [&] { sql_archive_job(*conn, *job); });
    return *job;
  }

  void put_archived_job(const Job& job) const override { execute(st::insert_archived_jobs(d(), job)); }

  // Throws unless exactly one live row was deleted.
  void remove_live_job(std::string_view id) const override {
    if (execute(st::delete_jobs_by_id(d(), id)) != 1)
      throw std::runtime_error("no live job " + std::string(id));
  }

  // Empties jobs, execution_claims and job_steps in that order, one unfiltered DELETE each;
  // archived and history tables are left to clear_history.
  void clear_live_jobs() const override {
    for (const sql::TableRef& table :
         {sql::TableRef(sql::jobs), sql::TableRef(sql::execution_claims), sql::TableRef(sql::job_steps)}) {
      execute(sql::Delete(table).build(d()));
    }
  }

  // Throws when the job is missing; returns nullopt when both columns are NULL, and pair_of throws
  // when only one is set.
  std::optional<TopicSubscription> job_publication(std::string_view id) const override {
    PooledConnection conn = store_.checkout();
    std::optional<PairRow> row =
        conn->first<PairRow>(sql::Select()
                                 .columns({sql::jobs.topic, sql::jobs.subscription_name})
                                 .from(sql::jobs)
                                 .where(col(sql::jobs.id) == id)
                                 .build(d()));
    if (!row) throw std::runtime_error("no live job " + std::string(id));
    return pair_of(std::move(row->topic), std::move(row->subscription), "job " + std::string(id));
  }

  void put_claim(const ClaimRecord& claim) const override {
    execute(st::insert_execution_claims(d(), claim.job_id, claim.owner, claim.claimed_at, claim.epoch));
  }

  // Claims are keyed by job_id, so only owner, epoch and claimed_at change; the job must already
  // have a claim.
  void rewrite_claim(const ClaimRecord& claim) const override {
    sql::Update update(sql::execution_claims);
    update.set(sql::execution_claims.worker_id, claim.owner);
    update.set(sql::execution_claims.epoch, claim.epoch);
    update.set(sql::execution_claims.claimed_at, claim.claimed_at);
    update.where(col(sql::execution_claims.job_id) == claim.job_id);
    if (execute(update.build(d())) != 1)
      throw std::runtime_error("no claim of job " + claim.job_id + " to rewrite");
  }

  // The first matching claim, or nullopt when the job has none.
  std::optional<ClaimRecord> claim_of(std::string_view job_id) const override {
    PooledConnection conn = store_.checkout();
    return conn->first(claims_select().where(col(sql::execution_claims.job_id) == job_id).build(d()),
                       kClaimRow);
  }

  std::vector<ClaimRecord> claims() const override {
    PooledConnection conn = store_.checkout();
    // Ordered by job_id so the result does not depend on the order rows were stored in.
    return conn->load(claims_select().order_by(sql::asc(sql::execution_claims.job_id)).build(d()), kClaimRow);
  }

  // Each stored step gets a fresh UUIDv7 id; kind is stored as its variant name, and result_len is
  // the byte size of the result, or 0 when there is none.
  void put_step(const StepRecord& step, const std::optional<std::string>& namespace_) const override {
    st::JobStepRow row;
    row.id = new_uuid_v7();
    row.job_id = step.job_id;
    row.namespace_ = namespace_;
    row.step_key = step.step_key;
    row.seq = step.seq;
    row.kind = std::string(step_kind_variant_name(step.kind));
    row.result = step.result;
    row.result_len = step.result ? static_cast<int32_t>(step.result->size()) : 0;
    row.wake_at = step.wake_at;
    row.created_at = step.created_at;
    execute(st::insert_job_steps(d(), row));
  }

  void put_dependency(std::string_view job_id, std::string_view depends_on) const override {
    // A new id per edge; this call does not check whether the same edge already exists.
    execute(st::insert_job_dependencies(d(), new_uuid_v7(), job_id, depends_on));
  }

  std::vector<DependencyEdge> dependency_edges() const override {
    PooledConnection conn = store_.checkout();
    // Sorted by job_id, then by depends_on, so comparisons with an expected list are stable.
    return conn->load(sql::Select()
                          .columns(sql::columns_of(kEdgeRow))
                          .from(sql::job_dependencies)
                          .order_by({sql::asc(sql::job_dependencies.job_id),
                                     sql::asc(sql::job_dependencies.depends_on_job_id)})
                          .build(d()),
                      kEdgeRow);
  }

  void put_job_error(const JobError& error) const override { execute(st::insert_job_errors(d(), error)); }

  // Deletes every row of the seven archive and history tables; live jobs, claims and steps are
  // untouched.
  void clear_history() const override {
    for (const sql::TableRef& table :
         {sql::TableRef(sql::archived_jobs), sql::TableRef(sql::dead_letter), sql::TableRef(sql::job_errors),
          sql::TableRef(sql::task_logs), sql::TableRef(sql::task_metrics),
          sql::TableRef(sql::job_dependencies), sql::TableRef(sql::replay_history)}) {
      execute(sql::Delete(table).build(d()));
    }
  }

  int64_t count(Record kind) const override {
    // Counts the whole table of the kind, across all jobs.
    return one<int64_t>(sql::Select().column(sql::count_star()).from(table_of(kind).table).build(d()));
  }

  int64_t count_of_job(Record kind, std::string_view job_id) const override {
    const RecordTable t = table_of(kind);
    // Replay and Delivery have no job column, so asking for their count per job is a logic error.
    if (!t.job_id) throw std::logic_error("this kind of record belongs to no job");
    return one<int64_t>(
        sql::Select().column(sql::count_star()).from(t.table).where(col(*t.job_id) == job_id).build(d()));
  }

  void put_dead_letter(const DeadJobEntry& entry,
                       const std::optional<TopicSubscription>& publication) const override {
    execute(st::insert_dead_letter(d(), entry, publication));
  }

  // When several dead letters share an original job, the earliest failed_at wins, with the id
  // breaking ties; the detail and the extra columns are then read by that id on the same
  // connection.
  std::optional<StoredDeadLetter> dead_letter_of_job(std::string_view original_job_id) const override {
    PooledConnection conn = store_.checkout();
    const std::optional<std::string> id = conn->first<std::string>(
        sql::Select()
            .column(sql::dead_letter.id)
            .from(sql::dead_letter)
            .where(col(sql::dead_letter.original_job_id) == original_job_id)
            .order_by({sql::asc(sql::dead_letter.failed_at), sql::asc(sql::dead_letter.id)})
            .limit(1)
            .build(d()));
    // No dead letter for this job.
    if (!id) return std::nullopt;
    StoredDeadLetter out;
    out.entry = conn->one(st::select_dead_letter_detail_by_id(d(), *id), st::kDeadLetterDetailRow);
    DeadLetterExtraRow extra = conn->one<DeadLetterExtraRow>(
        sql::Select()
            .columns({sql::dead_letter.topic, sql::dead_letter.subscription_name, sql::dead_letter.shed})
            .from(sql::dead_letter)
            .where(col(sql::dead_letter.id) == *id)
            .build(d()));
    out.entry.shed = extra.shed;
    // The publication pair must be whole or absent; half a pair throws, naming the dead letter's
    // id.
    out.publication = pair_of(std::move(extra.topic), std::move(extra.subscription), "dead letter " + *id);
    return out;
  }

  std::optional<RateLimitRow> rate_limit_bucket(std::string_view key) const override {
    PooledConnection conn = store_.checkout();
    // nullopt when no bucket exists for the key.
    return conn->first<RateLimitRow>(st::select_rate_limits_by_key(d(), key));
  }

  std::vector<TopicMessageRow> topic_messages(std::string_view topic) const override {
    PooledConnection conn = store_.checkout();
    // Every column of the topic's messages, oldest id first.
    return conn->load<TopicMessageRow>(sql::Select()
                                           .columns(sql::topic_messages.all)
                                           .from(sql::topic_messages)
                                           .where(col(sql::topic_messages.topic) == topic)
                                           .order_by(sql::asc(sql::topic_messages.id))
                                           .build(d()));
  }

  std::vector<DeliveryRecord> deliveries(std::string_view topic) const override {
    PooledConnection conn = store_.checkout();
    // Sorted by subscription name, then message id.
    return conn->load(sql::Select()
                          .columns(sql::columns_of(kDeliveryRow))
                          .from(sql::topic_deliveries)
                          .where(col(sql::topic_deliveries.topic) == topic)
                          .order_by({sql::asc(sql::topic_deliveries.subscription_name),
                                     sql::asc(sql::topic_deliveries.message_id)})
                          .build(d()),
                      kDeliveryRow);
  }

  // A trigger per fault (PostgreSQL: and its function), named after a
  // counter of the process; clear_write_faults drops every one this probe
  // made.
  void fail_job_writes(std::string_view queue, std::string_view message) const override {
    // One counter shared by every probe in the process, so trigger names never repeat across
    // probes or calls.
    static std::atomic<int> next{0};
    const std::string name = "probe_refuse_" + std::to_string(next.fetch_add(1));
    // In the PostgreSQL function the message goes in as the argument of a '%' format, so a '%'
    // inside the message is printed as it is.
    const std::string raise_text = literal(message);
    // PostgreSQL takes one trigger for both UPDATE and DELETE; only rows whose old queue matches
    // fail, and inserts pass. The trigger drop is remembered before the function drop because the
    // trigger depends on the function.
    if (pg()) {
      exec("CREATE FUNCTION " + name + "() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION '%', " + raise_text +
           "; END $$ LANGUAGE plpgsql");
      exec("CREATE TRIGGER " + name + " BEFORE UPDATE OR DELETE ON jobs FOR EACH ROW WHEN (OLD.queue = " +
           literal(queue) + ") EXECUTE FUNCTION " + name + "()");
      remember("DROP TRIGGER " + name + " ON jobs");
      remember("DROP FUNCTION " + name + "()");
      return;
    }
    // A SQLite trigger covers a single event, so UPDATE and DELETE each get their own, named with
    // the event as a suffix; RAISE(ABORT, ...) fails the statement with the message.
    for (const char* event : {"UPDATE", "DELETE"}) {
      const std::string trigger = name + "_" + event;
      exec("CREATE TRIGGER " + trigger + " BEFORE " + event + " ON jobs WHEN OLD.queue = " + literal(queue) +
           " BEGIN SELECT RAISE(ABORT, " + raise_text + "); END");
      remember("DROP TRIGGER " + trigger);
    }
  }

  // The list is swapped out under the lock and run outside it, so a second call finds nothing left
  // to drop; drops run in the order they were made.
  void clear_write_faults() const override {
    std::vector<std::string> drops;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      drops.swap(undo_);
    }
    for (const std::string& drop : drops) exec(drop);
  }

 private:
  sql::Dialect d() const { return store_.dialect; }
  bool pg() const { return d() == sql::Dialect::Postgres; }

  // Checks out a connection for this one statement and returns it to the pool when the call ends.
  template <class T>
  T one(const sql::Statement& statement) const {
    PooledConnection conn = store_.checkout();
    return conn->one<T>(statement);
  }

  // Returns the number of rows changed, which rewrite and remove check against 1.
  int64_t execute(const sql::Statement& statement) const {
    PooledConnection conn = store_.checkout();
    return conn->execute(statement);
  }

  // Runs a hand-written text with no parameters.
  void exec(const std::string& text) const { execute(sql::raw(text, {}, false)); }

  void remember(std::string drop) const {
    std::lock_guard<std::mutex> lock(mutex_);
    undo_.push_back(std::move(drop));
  }

  // Columns and table only; callers add their own WHERE or ORDER BY to the returned builder.
  static sql::Select claims_select() {
    sql::Select s;
    s.columns(sql::columns_of(kClaimRow)).from(sql::execution_claims);
    return s;
  }

  Storage storage_;  // keeps the pool open
  // The SQL handle taken from storage_; every checkout and the dialect come through it.
  SqlStore store_;
  mutable std::mutex mutex_;
  mutable std::vector<std::string> undo_;  // guarded by mutex_, in the order made
};

}  // namespace

std::unique_ptr<StoreProbe> make_sql_store_probe(const Storage& storage) {
  // The probe holds its own copy of the Storage, so it does not depend on the caller's copy
  // staying alive.
  return std::make_unique<SqlStoreProbe>(storage);
}

}  // namespace tarvel::testing
