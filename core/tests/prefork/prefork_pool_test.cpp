// The prefork pool driven through its channels, with a scripted child
// (script_child.cpp) started as its interpreter.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "storage/storage_ops.h"
#include "support/captured_log.h"
#include "support/test_support.h"
#include "worker/frame_codec.h"
#include "worker/prefork/pool.h"
#include "worker/step_snapshot.h"

namespace tarvel {
namespace {

using namespace std::chrono_literals;

// Ignoring SIGPIPE at static initialisation makes a write to a child that has already exited
// return an error instead of ending the test process.
const bool kSigpipeIgnored = [] {
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}();

// The payload is the scripted child's command, such as pid, sleep:N or exit. retry_count 1 is the
// attempt number that forward_cancel is matched against.
Job job(const std::string& id, const std::string& command, int64_t timeout_ms = 0) {
  Job j;
  j.id = id;
  j.task_name = "t";
  j.queue = "default";
  j.payload = Bytes(command.begin(), command.end());
  j.retry_count = 1;
  j.max_retries = 3;
  j.timeout_ms = timeout_ms;
  return j;
}

// Children run TARVEL_SCRIPT_CHILD as their interpreter, with the behaviour passed as app_path, so
// each test picks the script's mode. Both the handshake and the stop budget default to 5 s.
PreforkOptions script(const std::string& behaviour, uint64_t children = 1) {
  PreforkOptions o;
  o.child_count = children;
  o.app_path = behaviour;
  o.default_interpreter = TARVEL_SCRIPT_CHILD;
  o.handshake_timeout = 5s;
  o.stop_budget = 5s;
  return o;
}

// What a result says: "ok <result>", "failed <error>", "cancelled", "slept".
std::string summary(const JobResult& r) {
  if (auto* s = std::get_if<JobSucceeded>(&r)) {
    return "ok " + (s->result ? std::string(s->result->begin(), s->result->end()) : "<none>");
  }
  if (auto* f = std::get_if<JobFailed>(&r)) return "failed " + f->error;
  if (std::holds_alternative<JobCancelled>(r)) return "cancelled";
  return "slept";
}

// The pid a scripted child put first in its result.
std::string pid_of(const JobResult& r) {
  const std::string s = summary(r);
  EXPECT_EQ(s.rfind("ok ", 0), 0u) << s;
  // Takes the text after "ok " up to the next space, or to the end when there is none. For "ok 123
  // tok-b", find gives 6 and the length is 6-3=3, so the result is "123"; for "ok 123" it is also
  // "123".
  return s.substr(3, s.find(' ', 3) == std::string::npos ? std::string::npos : s.find(' ', 3) - 3);
}

// kill with signal 0 only probes. ESRCH means no such process exists; any other error, such as
// EPERM, counts as still present.
bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

class PreforkPoolTest : public ::testing::Test {
 protected:
  // Clearing both variables keeps the parent's environment from choosing the children's
  // interpreter or claim owner. Log lines are captured at LogLevel::Info for logged() and
  // leveled_lines().
  void SetUp() override {
    ::unsetenv("TARVEL_PYTHON");
    ::unsetenv("TARVEL_CLAIM_OWNER");
    log_ = std::make_shared<testing::CapturedLog>(LogLevel::Info);
    set_log_sink(log_);
  }
  // finish runs before the sink is removed, so lines logged while the pool shuts down still land
  // in log_.
  void TearDown() override {
    finish();
    set_log_sink(nullptr);
  }

  // Call start again only after the previous runner has been joined, by finish or runner_.join():
  // assigning to a joinable std::thread calls std::terminate. The runner captures its own copy of
  // the pool pointer.
  void start(PreforkOptions options) {
    pool_ = PreforkPool::create(std::move(options));
    auto [dtx, drx] = make_channel<Job>(32);
    auto [rtx, rrx] = make_channel<JobResult>(32);
    dispatch_ = std::move(dtx);
    results_ = std::move(rrx);
    runner_ = std::thread([pool = pool_, drx = std::move(drx), rtx = std::move(rtx)]() mutable {
      pool->run(std::move(drx), std::move(rtx));
    });
  }

  // An ASSERT inside a void helper returns only from send, so a failed send marks the test failed
  // but the caller carries on.
  void send(Job j) { ASSERT_EQ(dispatch_.send(std::move(j)), SendResult::Sent); }

  JobResult next(std::chrono::milliseconds wait = 10s) {
    RecvResult<JobResult> r = results_.recv(std::chrono::steady_clock::now() + wait);
    if (r.status != RecvStatus::Received) {
      ADD_FAILURE() << "no result";
      return JobFailed{"<none>", "", "<no result>"};
    }
    return std::move(*r.value);
  }

  // Closes the dispatch queue and waits for run() to return.
  void finish() {
    // Tests that joined runner_ themselves leave it unjoinable, which makes the later finish from
    // TearDown a no-op.
    if (!runner_.joinable()) return;
    dispatch_.close();
    runner_.join();
  }

  // Matches whole lines exactly, so each expected text must include the target prefix, such as
  // "_tarvel::prefork [tarvel] ".
  bool logged(const std::string& line) const {
    for (const std::string& l : log_->lines()) {
      if (l == line) return true;
    }
    return false;
  }

  std::shared_ptr<testing::CapturedLog> log_;
  std::shared_ptr<PreforkPool> pool_;
  Sender<Job> dispatch_;
  Receiver<JobResult> results_;
  std::thread runner_;
};

TEST_F(PreforkPoolTest, IdleChildZeroFirstAndBusyChildrenNeverWrittenTo) {
  start(script("ok", 3));
  send(job("a", "pid"));
  const std::string child0 = pid_of(next());
  // b and c keep children 0 and 1 busy; d goes to child 2.
  send(job("b", "sleep:400"));
  send(job("c", "sleep:400"));
  send(job("d", "pid"));
  // Results arrive in completion order, not in send order, so they are keyed by job id.
  std::map<std::string, std::string> pids;
  for (int i = 0; i < 3; ++i) {
    JobResult r = next();
    pids[result_job_id(r)] = pid_of(r);
  }
  // b landing on child 0 again shows that idle child 0 is picked first. c differing from both
  // child 0 and d shows that no busy child was handed a second job.
  EXPECT_EQ(pids["b"], child0);
  EXPECT_NE(pids["c"], child0);
  EXPECT_NE(pids["d"], child0);
  EXPECT_NE(pids["d"], pids["c"]);
  // All idle again: child 0.
  send(job("e", "pid"));
  EXPECT_EQ(pid_of(next()), child0);
}

// With a single child, b must queue behind a's 300 ms sleep rather than fail, so the results come
// in send order and name the same pid.
TEST_F(PreforkPoolTest, JobWaitsForTheBusyChild) {
  start(script("ok"));
  send(job("a", "sleep:300"));
  send(job("b", "pid"));
  JobResult first = next();
  JobResult second = next();
  EXPECT_EQ(result_job_id(first), "a");
  EXPECT_EQ(result_job_id(second), "b");
  EXPECT_EQ(pid_of(first), pid_of(second));
}

TEST_F(PreforkPoolTest, ChildWhoseRestartFailsIsSkippedAndNoJobIsLost) {
  testing::TempDir dir;
  start(script("limit=" + dir.path().string() + "/2", 2));
  send(job("a", "exit"));
  JobResult a = next();
  ASSERT_EQ(summary(a), "failed prefork child 0 exited while running job a");
  // The job whose child died is marked should_retry.
  EXPECT_TRUE(std::get<JobFailed>(a).should_retry);
  // Child 0 cannot come back: everything runs on child 1, one job at a time.
  send(job("b", "sleep:300"));
  send(job("c", "pid"));
  JobResult b = next();
  JobResult c = next();
  EXPECT_EQ(result_job_id(b), "b");
  EXPECT_EQ(result_job_id(c), "c");
  EXPECT_EQ(pid_of(b), pid_of(c));
  // Both lines are required: one shows the restart was attempted, the other shows its failure with
  // the handshake cause, the peer closing the connection.
  EXPECT_TRUE(logged("_tarvel::prefork [tarvel] prefork child 0 died, restarting"));
  EXPECT_TRUE(logged("_tarvel::prefork [tarvel] failed to spawn prefork child 0: child handshake failed: peer "
                     "closed the connection"));
}

// With its single child unable to restart, b fails at once as retryable, with wall_time_ns 0
// because it never ran.
TEST_F(PreforkPoolTest, NoLiveChildFailsTheJobAtOnce) {
  testing::TempDir dir;
  start(script("limit=" + dir.path().string() + "/1"));
  send(job("a", "exit"));
  EXPECT_EQ(summary(next()), "failed prefork child 0 exited while running job a");
  send(job("b", "pid"));
  JobResult b = next();
  EXPECT_EQ(summary(b), "failed no prefork child is running to take job b");
  EXPECT_TRUE(std::get<JobFailed>(b).should_retry);
  EXPECT_EQ(std::get<JobFailed>(b).wall_time_ns, 0);
}

// Each handshake failure kind must appear verbatim in the spawn log. The silent case shortens the
// handshake to 300 ms, and the error text echoes that figure.
TEST_F(PreforkPoolTest, FailedHandshakesNameTheirCause) {
  struct Case {
    std::string behaviour;
    std::chrono::milliseconds handshake;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"nonhello", 5s, "child sent a non-hello frame before the handshake completed"},
      {"exit-early", 5s, "child handshake failed: peer closed the connection"},
      {"silent", 300ms, "child handshake failed: protocol I/O error: no hello within 300ms"},
  };
  for (const Case& c : cases) {
    PreforkOptions o = script(c.behaviour);
    o.handshake_timeout = c.handshake;
    start(o);
    runner_.join();  // returns by itself: no child started
    EXPECT_TRUE(pool_->no_child_started()) << c.behaviour;
    EXPECT_TRUE(logged("_tarvel::prefork [tarvel] failed to spawn prefork child 0: " + c.text)) << c.behaviour;
    EXPECT_TRUE(logged("_tarvel::prefork [tarvel] no prefork children started, aborting"));
  }
}

// A child that announces protocol 2 is rejected, yet it still receives a hello_ack before it is
// killed. The marker file holds a pid, a space, then the frame that child read.
TEST_F(PreforkPoolTest, ChildOfAnotherVersionGetsTheAnswerThenIsKilled) {
  testing::TempDir dir;
  const std::string marker = (dir.path() / "ack").string();
  start(script("version2=" + marker));
  runner_.join();
  EXPECT_TRUE(pool_->no_child_started());
  EXPECT_TRUE(logged(
      "_tarvel::prefork [tarvel] failed to spawn prefork child 0: child speaks worker protocol 2, we speak 1 (child "
      "is python 2.0.0; check TARVEL_PYTHON points at the same install)"));
  // The forked copy of the child reports what reached its input.
  std::string seen;
  // Polls up to 100 times at 50 ms, about 5 s, because another process writes the file after the
  // pool has already given up on it.
  for (int i = 0; i < 100 && seen.empty(); ++i) {
    std::ifstream in(marker);
    std::getline(in, seen);
    if (seen.empty()) std::this_thread::sleep_for(50ms);
  }
  const size_t space = seen.find(' ');
  ASSERT_NE(space, std::string::npos) << seen;
  EXPECT_EQ(seen.substr(space + 1),
            R"({"type":"hello_ack","scheduler_id":"prefork","protocol_version":1,"capabilities":["lease"]})");
  // The pid taken from the marker must belong to a process that no longer exists.
  EXPECT_TRUE(process_gone(std::stoi(seen.substr(0, space))));
}

// Job a's child answers under a lease other than tok-a. The pool drops that answer without a
// result, logs a "1"-prefixed line and frees child 0 for b, whose reply echoes the current tok-b.
TEST_F(PreforkPoolTest, StaleLeaseFrameIsRefusedAndFreesTheChild) {
  auto leases = std::make_shared<LeaseTable>();
  leases->set("a", "tok-a");
  leases->set("b", "tok-b");
  start(script("ok"));
  pool_->attach_lease_table(leases);
  send(job("a", "stale"));
  send(job("b", "lease"));
  JobResult b = next();
  EXPECT_EQ(result_job_id(b), "b");  // nothing for a
  EXPECT_EQ(summary(b), "ok " + pid_of(b) + " tok-b");
  bool refused = false;
  for (const std::string& l : log_->leveled_lines()) {
    refused |= l.find("1 _tarvel::prefork [tarvel] prefork child 0 answered for job a under a lease that is no "
                      "longer current; refusing it") == 0;
  }
  EXPECT_TRUE(refused);
}

// Without a step relay, the pool answers step commits itself: a commit for the running job is
// refused as Retryable, and one naming another job as Superseded. The child returns, after its
// pid, the StepAck header it received.
TEST_F(PreforkPoolTest, StepCommitsAreRefusedWithTheirClass) {
  start(script("ok"));
  // Builds the exact refusal header: seq 0, both flags false, no result, then the given error and
  // failure class.
  auto ack = [](std::string job_id, std::string error, StepFailureClass failure) {
    return encode_scheduler_header(SchedulerMessage{
        SchedulerMessage::StepAck{std::move(job_id), 0, false, false, std::nullopt, std::move(error), failure}});
  };
  send(job("a", "step:k1"));
  JobResult a = next();
  EXPECT_EQ(summary(a), "ok " + pid_of(a) + " " +
                            ack("a", "step 'k1' of job a cannot be committed: this worker relays no durable steps",
                                StepFailureClass::Retryable));
  send(job("b", "step-other:k2"));
  JobResult b = next();
  EXPECT_EQ(summary(b),
            "ok " + pid_of(b) + " " + ack("other-job", "execution claim lost for job other-job", StepFailureClass::Superseded));
}

// Records each relayed call as a text line in events under mutex, and accepts every commit with
// the request's job id and seq. committed_steps reports two steps, a run and a sleep, only for
// "with-steps".
class FakeLink : public ExecutorLink {
 public:
  void relay_task_log(std::string_view job_id, std::string_view, std::string_view level, std::string_view message,
                      std::optional<std::string> extra) noexcept override {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(std::string("log ") + std::string(job_id) + " " + std::string(level) + " " +
                     std::string(message) + " " + extra.value_or("<none>"));
  }
  void relay_progress(std::string_view job_id, int32_t progress) noexcept override {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back("progress " + std::string(job_id) + " " + std::to_string(progress));
  }
  SchedulerMessage::StepAck relay_step_commit(StepCommitRequest r) noexcept override {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back("commit " + r.job_id + " " + r.step_key + " " + std::string(r.payload.begin(), r.payload.end()));
    return SchedulerMessage::StepAck{r.job_id, r.seq, true, false, std::nullopt, std::nullopt, std::nullopt};
  }
  std::vector<std::string> disabled_middleware(std::string_view) override { return {}; }
  std::vector<StepRecord> committed_steps(std::string_view job_id) override {
    if (job_id != "with-steps") return {};
    return {StepRecord{"with-steps", 0, "fetch", StepKind::Run, Bytes{'r', '0'}, std::nullopt, 1},
            StepRecord{"with-steps", 1, "nap", StepKind::Sleep, std::nullopt, 99, 2}};
  }
  std::mutex mutex;
  std::vector<std::string> events;
};

// Before a relay is attached, a job whose committed steps cannot be read is failed without
// dispatch. Once a relay is attached, the step snapshot goes in a job_steps frame ahead of the job
// frame, and a job with no steps gets only the job frame.
TEST_F(PreforkPoolTest, RelayedStepsGoAheadOfTheJobThroughTheLink) {
  PreforkOptions o = script("steps");
  o.relays_steps = true;
  start(o);
  send(job("early", "frames"));
  EXPECT_EQ(summary(next()),
            "failed the steps job early already committed could not be read, so it was not dispatched: the attach "
            "has not installed its step channel yet");

  auto link = std::make_shared<FakeLink>();
  pool_->set_step_relay(link);
  pool_->set_side_channel_relay(link);
  send(job("with-steps", "frames"));
  // Computed from the same records the relay hands the pool, so the bytes the child echoes can be
  // compared exactly.
  const Bytes snapshot = build_step_snapshot(link->committed_steps("with-steps"));
  JobResult r = next();
  // Nothing reached the child for the job that was not dispatched.
  EXPECT_EQ(summary(r), "ok " + pid_of(r) + " job_steps,job|" + std::string(snapshot.begin(), snapshot.end()));
  send(job("plain", "frames"));
  JobResult plain = next();
  EXPECT_EQ(summary(plain), "ok " + pid_of(plain) + " job|");

  send(job("s", "step:k"));
  JobResult s = next();
  EXPECT_EQ(summary(s), "ok " + pid_of(s) + " " +
                            encode_scheduler_header(SchedulerMessage{SchedulerMessage::StepAck{"s", 0, true, false, std::nullopt, std::nullopt, std::nullopt}}));
  send(job("l", "log"));
  next();
  std::lock_guard<std::mutex> lock(link->mutex);
  // Events are compared in order, with the exact bytes of the log line's extra text.
  EXPECT_EQ(link->events, (std::vector<std::string>{"commit s k abc", "log l INFO hello x\xEF\xBF\xBDy", "progress l 42"}));
}

// A worker run's pool has no executor link: the lines its child sends for
// the job it runs are stored on the job, as a job on the worker's threads
// stores its own.
TEST_F(PreforkPoolTest, WithoutALinkTheLinesAreStoredOnTheJob) {
  testing::TempDir dir;
  SqliteOpenOptions store_options;
  store_options.db_path = (dir.path() / "jobs.db").string();
  const Storage store = open_sqlite_storage(store_options);
  EnqueueOptions request;
  request.task_name = "t";
  request.payload = Bytes{'x'};
  // A real job in a SQLite store, so the child's log line and its progress 42 can be read back
  // from storage by id.
  const std::string id = storage_enqueue(store, std::move(request), 1000).id;

  PreforkOptions o = script("ok");
  o.job_store = PreforkJobStore{store, NamespaceScope::any()};
  start(o);
  send(job(id, "log"));
  EXPECT_EQ(summary(next()).rfind("ok ", 0), 0u);
  // Read back with NamespaceScope::any(), the same scope the pool's job store was given.
  const std::vector<TaskLogRow> lines = storage_get_task_logs(store, id, NamespaceScope::any());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].task_name, "t");
  EXPECT_EQ(lines[0].level, "INFO");
  EXPECT_EQ(lines[0].message, "hello");
  EXPECT_EQ(lines[0].extra, "x\xEF\xBF\xBDy");
  EXPECT_EQ(storage_get_job(store, id, NamespaceScope::any())->progress, 42);
}

// A child that ends as the pool's stop asks is no warning; one that dies
// while the pool dispatches is.
TEST_F(PreforkPoolTest, OnlyAnUnaskedEndOfAChildIsAWarning) {
  start(script("ok"));
  send(job("a", "exit"));
  next();
  send(job("b", "pid"));
  next();
  finish();
  // Child 0's exit during a produces one reader error, logged at level 2. Stopping the restarted
  // child through finish must add no further warning.
  size_t warnings = 0;
  for (const std::string& line : log_->leveled_lines()) {
    if (line.find("reader error") == std::string::npos) continue;
    EXPECT_EQ(line.rfind("2 ", 0), 0u) << line;  // warning
    ++warnings;
  }
  EXPECT_EQ(warnings, 1u);  // the child that exited while running a
  // The executor's receive line shows that b ran on child 0 after its restart.
  EXPECT_TRUE(logged("_tarvel::native_async::task_executor [tarvel] Task t[b] received by prefork child 0"));
}

// The relay holds two committed steps for with-steps, but the "ok" script child does not claim the
// step capability. The pool therefore refuses to dispatch the job, and its error gives the step
// count.
TEST_F(PreforkPoolTest, ChildWithoutTheStepCapabilityCannotReplaySteps) {
  PreforkOptions o = script("ok");
  o.relays_steps = true;
  start(o);
  pool_->set_step_relay(std::make_shared<FakeLink>());
  send(job("with-steps", "pid"));
  EXPECT_EQ(summary(next()),
            "failed the steps job with-steps already committed could not be read, so it was not dispatched: the "
            "task runner for this job did not claim the step capability, so it cannot replay the 2 step(s) already "
            "committed");
}

// A malformed frame costs both the job, reported as retryable, and the child. The old pid is gone,
// and b runs on a new child, counted as restart 1.
TEST_F(PreforkPoolTest, UnreadableFrameKillsTheChildWhichIsRestarted) {
  start(script("ok"));
  send(job("first", "pid"));
  const std::string before = pid_of(next());
  send(job("a", "malformed"));
  JobResult a = next();
  const std::string text = summary(a);
  EXPECT_EQ(text.rfind("failed prefork child 0 sent an unreadable frame while running job a: malformed frame header: ", 0),
            0u)
      << text;
  EXPECT_TRUE(std::get<JobFailed>(a).should_retry);
  EXPECT_TRUE(process_gone(std::stoi(before)));
  send(job("b", "pid"));
  JobResult b = next();
  EXPECT_NE(pid_of(b), before);
  EXPECT_TRUE(logged("_tarvel::prefork [tarvel] prefork child 0 restarted (total restarts: 1)"));
}

// The 300 ms watchdog must fail a 5 s sleep with timed_out and should_retry set and a wall time of
// at least the limit. The child running it is replaced, so every later job shows a pid other than
// before.
TEST_F(PreforkPoolTest, WatchdogTimesOutAndOneResultPerJobInARace) {
  start(script("ok"));
  send(job("first", "pid"));
  const std::string before = pid_of(next());
  send(job("slow", "sleep:5000", 300));
  JobResult slow = next();
  ASSERT_EQ(summary(slow), "failed job timed out after 300ms");
  EXPECT_TRUE(std::get<JobFailed>(slow).timed_out);
  EXPECT_TRUE(std::get<JobFailed>(slow).should_retry);
  EXPECT_GE(std::get<JobFailed>(slow).wall_time_ns, 300'000'000);
  // Ends near its deadline: the watchdog and the reader race for the slot,
  // and whichever wins, the next result is the next job's.
  for (int ms : {240, 270, 300, 330}) {
    // Sleeps of 240 to 330 ms straddle the 300 ms limit, so only the job id is checked. The
    // follow-up job shows that no stray second result is left in the channel.
    const std::string id = "race-" + std::to_string(ms);
    send(job(id, "sleep:" + std::to_string(ms), 300));
    EXPECT_EQ(result_job_id(next()), id);
    send(job("after-" + id, "pid"));
    JobResult after = next();
    EXPECT_EQ(result_job_id(after), "after-" + id);
    EXPECT_NE(pid_of(after), before);
  }
}

// Time-outs are measured on the pool's clock: a job past its time-out only
// once that clock says so, and its run time is the clock's too.
TEST_F(PreforkPoolTest, TheWatchdogReadsThePoolsClock) {
  // Each round advances the manual clock 100 ms and waits 20 ms of real time for a result, for at
  // most 60 s of clock time. The 30 s sleep must time out after 1000 ms of manual time.
  ManualClock clock;
  PreforkOptions o = script("ok");
  o.clock = &clock;
  start(o);
  send(job("slow", "sleep:30000", 1000));
  RecvResult<JobResult> r{RecvStatus::TimedOut, std::nullopt};
  std::chrono::milliseconds advanced{0};
  while (r.status != RecvStatus::Received && advanced < 60s) {
    clock.advance(100ms);
    advanced += 100ms;
    r = results_.recv(std::chrono::steady_clock::now() + 20ms);
  }
  ASSERT_EQ(r.status, RecvStatus::Received);
  EXPECT_EQ(summary(*r.value), "failed job timed out after 1000ms");
  const int64_t run_ns = std::get<JobFailed>(*r.value).wall_time_ns;
  EXPECT_GE(run_ns, 1'000'000'000);
  EXPECT_EQ(run_ns % 100'000'000, 0) << run_ns;  // whole steps of the clock
  // The pool's run ends before the clock goes.
  finish();
}

TEST_F(PreforkPoolTest, CancelReachesTheChildRunningTheJob) {
  start(script("ok"));
  send(job("a", "cancel-wait"));
  RecvResult<JobResult> r{RecvStatus::TimedOut, std::nullopt};
  // Sends a cancel and waits 50 ms for a result, up to 100 times, so about 5 s in all.
  for (int i = 0; i < 100 && r.status != RecvStatus::Received; ++i) {
    pool_->cancel_job("a");  // until the job has reached the child
    r = results_.recv(std::chrono::steady_clock::now() + 50ms);
  }
  ASSERT_EQ(r.status, RecvStatus::Received);
  EXPECT_EQ(summary(*r.value), "cancelled");
}

// A cancel watch learns whether its request went anywhere: only to the
// child that runs that attempt of the job.
TEST_F(PreforkPoolTest, ForwardedCancelAnswersWhetherAChildRunsTheAttempt) {
  EXPECT_FALSE(PreforkPool::create(script("ok"))->forward_cancel("a", 1));  // not running at all
  start(script("ok"));
  send(job("a", "cancel-wait"));  // attempt 1 (its retry count)
  bool forwarded = false;
  for (int i = 0; i < 200 && !forwarded; ++i) {
    // A wrong attempt number or a wrong job id must answer false while a runs; only ("a", 1)
    // matches.
    EXPECT_FALSE(pool_->forward_cancel("a", 0));
    EXPECT_FALSE(pool_->forward_cancel("other", 1));
    forwarded = pool_->forward_cancel("a", 1);
    if (!forwarded) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(forwarded);
  EXPECT_EQ(summary(next()), "cancelled");
  // Once the job has finished, no child runs that attempt, so the same call now answers false.
  EXPECT_FALSE(pool_->forward_cancel("a", 1));
}

// A 70000-byte task name pushes the header past 65536 bytes. The failure is final (should_retry
// false), and the pool keeps serving, as b shows.
TEST_F(PreforkPoolTest, OversizedJobFrameIsNotRetried) {
  start(script("ok"));
  Job big = job("a", "pid");
  big.task_name.assign(70000, 'x');
  send(big);
  JobResult a = next();
  EXPECT_EQ(summary(a), "failed job a cannot be sent to a prefork child: frame header exceeds 65536 bytes");
  EXPECT_FALSE(std::get<JobFailed>(a).should_retry);
  send(job("b", "pid"));
  EXPECT_EQ(result_job_id(next()), "b");
}

TEST_F(PreforkPoolTest, StopEndsTheWaitForAFreeChild) {
  start(script("ok"));
  send(job("a", "sleep:500"));
  send(job("b", "pid"));
  // The stop comes while the only child runs a and b waits for it.
  ASSERT_TRUE(log_->wait_for("t[a] received by prefork child 0", 10s));
  pool_->request_stop();
  std::map<std::string, std::string> got;
  for (int i = 0; i < 2; ++i) {
    JobResult r = next();
    got[result_job_id(r)] = summary(r);
  }
  EXPECT_EQ(got["b"], "failed the prefork pool stopped before job b was given to a child");
  EXPECT_EQ(got["a"].rfind("ok ", 0), 0u);  // the child finishes its job on shutdown
  runner_.join();
}

// A stop seen when a job comes out of the dispatch queue: that job and every
// one buffered behind it get their result, none is left without one.
TEST_F(PreforkPoolTest, AStopBeforeAnyPlacementReportsEveryBufferedJob) {
  // The stop is requested before run() starts, with three jobs already buffered. Each must still
  // come back failed, in queue order.
  std::shared_ptr<PreforkPool> pool = PreforkPool::create(script("ok"));
  auto [dtx, drx] = make_channel<Job>(32);
  auto [rtx, rrx] = make_channel<JobResult>(32);
  for (const char* id : {"a", "b", "c"}) ASSERT_EQ(dtx.send(job(id, "pid")), SendResult::Sent);
  pool->request_stop();
  std::thread runner([pool, drx = std::move(drx), rtx = std::move(rtx)]() mutable {
    pool->run(std::move(drx), std::move(rtx));
  });
  std::vector<std::string> got;
  for (int i = 0; i < 3; ++i) {
    RecvResult<JobResult> r = rrx.recv(std::chrono::steady_clock::now() + 10s);
    // A missing result ends the loop early so the join below still runs; the comparison then shows
    // which jobs were lost.
    if (r.status != RecvStatus::Received) break;
    got.push_back(summary(*r.value));
  }
  runner.join();
  EXPECT_EQ(got, (std::vector<std::string>{"failed the prefork pool stopped before job a was given to a child",
                                           "failed the prefork pool stopped before job b was given to a child",
                                           "failed the prefork pool stopped before job c was given to a child"}));
}

// The child ignores shutdown, so finish takes at least the 300 ms budget before the child is
// killed. The 3 s upper bound checks that the stop does not hang beyond that.
TEST_F(PreforkPoolTest, StopKillsAChildThatIgnoresShutdownAfterTheBudget) {
  PreforkOptions o = script("ignore-shutdown");
  o.stop_budget = 300ms;
  start(o);
  send(job("a", "pid"));
  const std::string pid = pid_of(next());
  const auto t0 = std::chrono::steady_clock::now();
  finish();
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 3s);
  EXPECT_TRUE(process_gone(std::stoi(pid)));
  EXPECT_TRUE(logged("_tarvel::prefork [tarvel] prefork child 0 exited"));
}

// A child still running a job when the budget ends is killed with its job
// taken from the slot first: nobody reports the job (the worker run puts it
// back as stopped).
TEST_F(PreforkPoolTest, AJobStillRunningAtTheEndOfTheBudgetIsKilledUnreported) {
  PreforkOptions o = script("ok");
  o.stop_budget = 300ms;
  start(o);
  send(job("a", "sleep:10000"));
  std::this_thread::sleep_for(150ms);  // lets the pool write it to the child
  const auto t0 = std::chrono::steady_clock::now();
  finish();
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 3s);
  // Closed with nothing buffered: run() returned without sending any result for a.
  EXPECT_EQ(results_.try_recv().status, RecvStatus::Closed);
  EXPECT_TRUE(logged("_tarvel::prefork [tarvel] prefork child 0 still runs job a at the end of the stop budget"));
  EXPECT_TRUE(logged("_tarvel::prefork [tarvel] prefork child 0 exited"));
}

// claim_owner is set in the child's environment. Without it, the variable is removed there even
// though the parent set it, so the parent's value is not inherited.
TEST_F(PreforkPoolTest, ClaimOwnerIsSetOrRemovedInTheChildEnvironment) {
  PreforkOptions with = script("ok");
  with.claim_owner = "worker-7";
  start(with);
  send(job("a", "env"));
  JobResult a = next();
  EXPECT_EQ(summary(a), "ok " + pid_of(a) + " worker-7");
  finish();

  ::setenv("TARVEL_CLAIM_OWNER", "from-parent", 1);
  start(script("ok"));
  send(job("b", "env"));
  JobResult b = next();
  EXPECT_EQ(summary(b), "ok " + pid_of(b) + " <absent>");
}

// The first argument is the variable's value: a usable value wins, and "bad\xFF" is ignored like
// an unset one. Next comes the caller's interpreter, then "python", which is also used for an
// empty caller string.
TEST(PreforkInterpreter, SetVariableWinsThenTheCallersThenPython) {
  EXPECT_EQ(prefork_interpreter("/opt/py", std::string("/usr/bin/python3")), "/opt/py");
  EXPECT_EQ(prefork_interpreter(nullptr, std::string("/usr/bin/python3")), "/usr/bin/python3");
  EXPECT_EQ(prefork_interpreter("bad\xFF", std::string("/usr/bin/python3")), "/usr/bin/python3");
  EXPECT_EQ(prefork_interpreter(nullptr, std::string()), "python");
  EXPECT_EQ(prefork_interpreter(nullptr, std::nullopt), "python");
}

}  // namespace
}  // namespace tarvel
