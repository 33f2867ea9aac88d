// StepSession: one attempt's durable steps, as the host drives them.
//
// The core session sits behind one mutex with a poisoned flag. Each method
// but finish releases the interpreter lock, takes the mutex and runs the
// core operation, which may block on storage or (over a relay store) take
// the interpreter lock again to call the host's relay. An operation that
// ends in an unexpected native failure poisons the session: every later
// method but finish then fails with "step session is poisoned". finish also
// releases the lock while it waits for the mutex, so a finish racing a relay
// commit cannot hold the lock the commit needs; it never raises.
#include <Python.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "binding/class.h"
#include "binding/convert.h"
#include "binding/errors.h"
#include "binding/frame.h"
#include "binding/gil.h"
#include "common/checked.h"
#include "common/error.h"
#include "common/time.h"
#include "module/classes.h"
#include "step/key.h"
#include "steps/step_classes.h"
#include "steps/step_errors.h"

namespace tarvel::py {

namespace {

// Kept on the heap because std::mutex cannot be moved, while StepSessionState is moved by value
// into new_instance.
struct SessionBox {
  std::mutex mutex;
  // Set only by with_session, when an operation throws something other than a QueueError. Nothing
  // here clears it.
  bool poisoned = false;  // guarded by mutex
  StepSessionCore core;   // guarded by mutex
};

struct StepSessionState {
  std::unique_ptr<SessionBox> box;
};

SessionBox& box_of(PyObject* self) {
  return *state_of<StepSessionState>(self).box;
}

// Runs `op(core)` without the interpreter lock under the session mutex and
// returns its result; a QueueError is raised as the host's step exception.
template <class F>
auto with_session(PyObject* self, F&& op) -> decltype(op(std::declval<StepSessionCore&>())) {
  SharedBorrow borrow(self);
  SessionBox& box = box_of(self);
  try {
    // The interpreter lock is released before the mutex is taken. If a thread held the lock while
    // waiting for the mutex, a relay commit running under the mutex could never get the lock it
    // needs.
    return without_gil([&]() -> decltype(op(box.core)) {
      std::lock_guard<std::mutex> lock(box.mutex);
      // Checked under the mutex, so a poisoning by another thread is always seen. The result is a
      // StepUnavailableError with should_retry true.
      if (box.poisoned) throw QueueError::unavailable("step session is poisoned");
      try {
        return op(box.core);
      } catch (const QueueError&) {
        throw;
      } catch (...) {
        box.poisoned = true;
        throw;
      }
    });
  } catch (const QueueError& e) {
    // raise_step_error never returns, so this path never falls off the end without a value.
    raise_step_error(e);
  }
}

struct BeginRunArgs {
  std::string name;
  std::optional<std::string> key;
};

constexpr Param kBeginRunParams[] = {
    {.name = "name", .field = field<&BeginRunArgs::name>},
    {.name = "key", .default_text = "None", .none_ok = true, .field = field<&BeginRunArgs::key>},
};

constexpr Callable kBeginRun = {
    .class_name = "StepSession",
    .name = "begin_run",
    .params = kBeginRunParams,
    .doc =
        "Decide what this step must do, without running anything.\n\n"
        "A recorded step answers its memoized result; a new one becomes the step\n"
        "`commit_run` must be handed back.",
};

Ref begin_run(PyObject* self, const BeginRunArgs& a) {
  StepDecisionState decision = with_session(self, [&](StepSessionCore& core) {
    RunDecision d = sequence_begin_run(core.sequence, a.name, a.key);
    StepDecisionState out;
    // pending stays empty here, which is what makes commit_run refuse a memoized decision.
    if (auto* memo = std::get_if<RunMemoized>(&d)) {
      out.memoized = std::move(memo->result);
      out.step_key = std::move(memo->step_key);
    } else {
      StepNew& fresh = std::get<StepNew>(d);
      out.step_key = fresh.step_key;
      out.pending = std::move(fresh);
    }
    // Computed the same way for both branches, so a step gets the same idempotency key whether it
    // is new or replayed.
    out.idempotency_key = idempotency_key_for(core.run_key, out.step_key);
    return out;
  });
  // The instance is created after with_session returns, with the interpreter lock held again.
  return new_step_decision(std::move(decision));
}

struct CommitRunArgs {
  PyObject* decision = nullptr;
  Bytes encoded;
};

constexpr Param kCommitRunParams[] = {
    {.name = "decision", .field = field<&CommitRunArgs::decision>},
    {.name = "encoded", .field = field<&CommitRunArgs::encoded>},
};

constexpr Callable kCommitRun = {
    .class_name = "StepSession",
    .name = "commit_run",
    .params = kCommitRunParams,
    .doc =
        "Commit the encoded result of the step `begin_run` handed out.\n\n"
        "`encoded` is stored byte for byte and is what the size limits measure.",
};

Ref commit_run(PyObject* self, const CommitRunArgs& a) {
  std::optional<PendingStep> pending;
  {
    // pending is copied out while the interpreter lock is still held, because with_session drops
    // the lock before the core runs.
    const StepDecisionState& d = downcast<StepDecisionState>(step_decision_class(), a.decision);
    SharedBorrow borrow(a.decision);
    pending = d.pending;
  }
  // Raised as a plain RuntimeError, not through raise_step_error, so it carries no should_retry
  // flag.
  if (!pending) {
    throw HostError(PyExc_RuntimeError,
                    "commit_run was given a memoized decision, which has nothing to commit");
  }
  // The step key, sequence and kind come from what begin_run recorded, not from the caller's
  // current arguments.
  with_session(self, [&](StepSessionCore& core) {
    session_commit_run(core, pending->step_key, pending->seq, pending->kind, a.encoded);
  });
  return none();
}

// when holds a duration or an absolute instant, depending on which parameter list filled it.
struct SleepArgs {
  int64_t when = 0;
  std::optional<std::string> name;
  std::optional<std::string> key;
};

constexpr Param kSleepForParams[] = {
    {.name = "duration_ms", .field = field<&SleepArgs::when>},
    {.name = "name", .default_text = "None", .none_ok = true, .field = field<&SleepArgs::name>},
    {.name = "key", .default_text = "None", .none_ok = true, .field = field<&SleepArgs::key>},
};

constexpr Param kSleepUntilParams[] = {
    {.name = "wake_at", .field = field<&SleepArgs::when>},
    {.name = "name", .default_text = "None", .none_ok = true, .field = field<&SleepArgs::name>},
    {.name = "key", .default_text = "None", .none_ok = true, .field = field<&SleepArgs::key>},
};

constexpr Callable kSleepFor = {
    .class_name = "StepSession",
    .name = "sleep_for",
    .params = kSleepForParams,
    .doc =
        "Sleep for `duration_ms`, ending the attempt if the deadline is ahead.\n\n"
        "A sleep recorded by an earlier attempt keeps the deadline it was given then.",
};

constexpr Callable kSleepUntil = {
    .class_name = "StepSession",
    .name = "sleep_until",
    .params = kSleepUntilParams,
    .doc =
        "Sleep until an absolute instant, in Unix milliseconds.\n\n"
        "Ends the attempt while the deadline is ahead.",
};

Ref sleep_at(PyObject* self, const SleepArgs& a, bool relative) {
  const int64_t now = now_millis();
  // now is read once, so the deadline and the elapsed check use the same instant. Example: now
  // 1000 with duration_ms 250 gives wake_at 1250. A huge duration clamps at the int64 maximum
  // instead of overflowing.
  const int64_t wake_at = relative ? saturating_add(now, a.when) : a.when;
  SessionSleep slept = with_session(
      self, [&](StepSessionCore& core) { return session_commit_sleep(core, a.name, a.key, wake_at, now); });
  // The outcome reports the wake_at the core returned, which for an earlier recorded sleep is that
  // sleep's deadline rather than the one computed here. elapsed is the inverse of asleep.
  return new_step_sleep_outcome(
      StepSleepOutcomeState{!slept.asleep, std::move(slept.step_key), slept.wake_at});
}

Ref sleep_for(PyObject* self, const SleepArgs& a) {
  return sleep_at(self, a, true);
}

Ref sleep_until(PyObject* self, const SleepArgs& a) {
  return sleep_at(self, a, false);
}

constexpr Callable kRunKey = {
    .class_name = "StepSession",
    .name = "run_key",
    .doc = "The identity every retry of this job shares: its id, or the origin job's id.",
};

// Even this read goes through the mutex, so it fails once the session is poisoned.
Ref run_key(PyObject* self) {
  return to_host(with_session(self, [](StepSessionCore& core) { return core.run_key; }));
}

struct IdempotencyKeyArgs {
  std::string step_key;
};

constexpr Param kIdempotencyKeyParams[] = {
    {.name = "step_key", .field = field<&IdempotencyKeyArgs::step_key>},
};

constexpr Callable kIdempotencyKey = {
    .class_name = "StepSession",
    .name = "idempotency_key",
    .params = kIdempotencyKeyParams,
    .doc = "The key to hand the downstream service for `step_key`.",
};

// Any step_key is accepted; it is not checked against the recorded steps.
Ref idempotency_key(PyObject* self, const IdempotencyKeyArgs& a) {
  return to_host(with_session(
      self, [&](StepSessionCore& core) { return idempotency_key_for(core.run_key, a.step_key); }));
}

constexpr Callable kFinish = {
    .class_name = "StepSession",
    .name = "finish",
    .doc =
        "Close the attempt out, warning if the job has recorded steps this code\n"
        "no longer reached. Never raises; may be called again.",
};

// Unlike the other methods, finish skips with_session so that it never raises, not even on a
// poisoned session.
Ref finish(PyObject* self) {
  SharedBorrow borrow(self);
  SessionBox& box = box_of(self);
  try {
    // The lock is released before the mutex is taken, keeping the mutex-before-lock order. A
    // finish racing a relay commit therefore waits without holding the lock that commit needs.
    GilRelease released;
    std::lock_guard<std::mutex> lock(box.mutex);
    // On a poisoned session, finishing silently does nothing.
    if (!box.poisoned) step_session_finish(box.core);
  } catch (...) {
    // Finishing only ever warns; nothing of it may reach the task.
  }
  return none();
}

// run_key and finish take no arguments; the other methods parse theirs through their Param tables.
PyMethodDef g_methods[] = {
    fast_method<kBeginRun, &begin_run>(), fast_method<kCommitRun, &commit_run>(),
    fast_method<kSleepFor, &sleep_for>(), fast_method<kSleepUntil, &sleep_until>(),
    noargs_method<kRunKey, &run_key>(),   fast_method<kIdempotencyKey, &idempotency_key>(),
    noargs_method<kFinish, &finish>(),    {nullptr, nullptr, 0, nullptr},
};

const ClassSpec g_spec = {
    .module = "tarvel._tarvel",
    .name = "StepSession",
    .doc = "One attempt's durable steps.",
    .basicsize = basicsize_of<StepSessionState>(),
    .dealloc = &dealloc_instance<StepSessionState>,
    .methods = g_methods,
};

}  // namespace

ClassSlot& step_session_class() {
  static ClassSlot slot(g_spec);
  return slot;
}

// The core is moved into the box before the instance exists, so the session is complete when the
// host first sees it.
Ref new_step_session(StepSessionCore core) {
  auto box = std::make_unique<SessionBox>();
  box->core = std::move(core);
  return new_instance(step_session_class(), StepSessionState{std::move(box)});
}

}  // namespace tarvel::py
