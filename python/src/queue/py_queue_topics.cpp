// PyQueue's topics: publish, the subscription registry, a log's cursor
// reads and leased deliveries, the backlog and lag snapshots, topic
// declarations and the sweep of ephemeral subscriptions.
//
// Argument rules live in the core (model/publish_args.h,
// model/topic_mode.h); their refusals reach the host as ValueError with
// their text, before storage is touched. Every storage call runs with the
// interpreter lock released; a QueueError reaches the host as RuntimeError.
// Rows are tuples, built by the tuple form of the row-list convention
// (binding/dict_rows.h) from the field tables below.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "binding/convert.h"
#include "binding/dict_rows.h"
#include "binding/errors.h"
#include "binding/frame.h"
#include "common/time.h"
#include "model/publish_args.h"
#include "model/topic_mode.h"
#include "queue/on_storage.h"
#include "queue/payload_arg.h"
#include "queue/py_job.h"
#include "queue/py_queue.h"
#include "scheduler/election.h"
#include "storage/storage_ops.h"

namespace tarvel::py {

namespace {


// ---- publish ----------------------------------------------------------------------------

using PA = PublishArgs;
// Only topic and payload lack a default_text, so the host must pass them; every other entry
// defaults to None and accepts None. The payload entry names payload_from_host as its converter,
// so the payload is read by that function rather than by the plain conversion the other fields
// use.
constexpr Param kPublishParams[] = {
    {.name = "topic", .field = field<&PA::topic>},
    {.name = "payload", .field = field<&PA::payload, &payload_from_host>},
    {.name = "idempotency_key",
     .default_text = "None",
     .none_ok = true,
     .field = field<&PA::idempotency_key>},
    {.name = "metadata", .default_text = "None", .none_ok = true, .field = field<&PA::metadata>},
    {.name = "notes", .default_text = "None", .none_ok = true, .field = field<&PA::notes>},
    {.name = "priority", .default_text = "None", .none_ok = true, .field = field<&PA::priority>},
    {.name = "delay_seconds", .default_text = "None", .none_ok = true, .field = field<&PA::delay_seconds>},
    {.name = "max_retries", .default_text = "None", .none_ok = true, .field = field<&PA::max_retries>},
    {.name = "timeout", .default_text = "None", .none_ok = true, .field = field<&PA::timeout>},
    {.name = "expires", .default_text = "None", .none_ok = true, .field = field<&PA::expires>},
    {.name = "result_ttl", .default_text = "None", .none_ok = true, .field = field<&PA::result_ttl>},
};

// Binds the host-facing name, the parameter table and the docstring; queue_method_publish hands it
// to fast_method together with the publish handler below.
constexpr Callable kPublish = {
    .class_name = "PyQueue",
    .name = "publish",
    .params = kPublishParams,
    .doc =
        "Publish a payload to a topic: one job per active fanout subscription.\n\n"
        "The payload is also kept in the topic's log when the topic has an active log\n"
        "subscription or is declared log. Priority, retries and timeout come from the\n"
        "call, else from the subscription, else from the queue. With an idempotency\n"
        "key a job still pending or running for a subscription is returned again.",
};

// Takes its arguments by rvalue because they are moved into normalise_publish, which turns them
// and the queue's defaults into a PublishRequest; storage_publish then writes that request, and
// the jobs it returns become the host's list.
Ref publish(PyObject* self, PublishArgs&& a) {
  SharedBorrow borrow(self);
  const PyQueueState& state = queue_state(self);
  // The clock is read once, and the same value goes to normalise_publish and to storage_publish,
  // so anything the normalisation derives from now matches the times storage records.
  const int64_t now = now_millis();
  // The queue's retry, timeout and priority defaults and its scope name are copied here, so the
  // normalisation reads these values and no other queue state.
  const EnqueueDefaults defaults{state.default_retry, state.default_timeout, state.default_priority,
                                 state.scope.name()};
  // After this line a has been moved from and is not read again; from here on the request is all
  // that storage sees.
  const PublishRequest request =
      refusals_as_value_error([&] { return normalise_publish(std::move(a), defaults, now); });
  std::vector<Job> jobs =
      on_storage(self, [&](const Storage& storage) { return storage_publish(storage, request, now); });
  return jobs_to_pylist(std::move(jobs));
}

// ---- the subscription registry -----------------------------------------------------------

struct RegisterArgs {
  // Together with topic, this names the subscription; registering the same pair again updates that
  // subscription instead of adding one.
  std::string topic;
  std::string subscription_name;
  std::string task_name;
  // Kept in step with the 'default' default_text of the queue entry in kRegisterParams; changing
  // one without the other makes the two disagree.
  std::string queue = "default";
  // When false, check_subscription_owner is told whether owner_worker_id holds a value, so the two
  // fields are checked as a pair.
  bool durable = true;
  std::optional<std::string> owner_worker_id;
  std::optional<int32_t> priority;
  std::optional<int32_t> max_retries;
  std::optional<int64_t> timeout_ms;
  // Kept as text here; parse_subscription_mode turns it into the row's mode, and declare_topic
  // uses the same parser for its own mode.
  std::string mode = "fanout";
};

using RA = RegisterArgs;
constexpr Param kRegisterParams[] = {
    {.name = "topic", .field = field<&RA::topic>},
    {.name = "subscription_name", .field = field<&RA::subscription_name>},
    {.name = "task_name", .field = field<&RA::task_name>},
    {.name = "queue", .default_text = "'default'", .field = field<&RA::queue>},
    {.name = "durable", .default_text = "True", .field = field<&RA::durable>},
    {.name = "owner_worker_id",
     .default_text = "None",
     .none_ok = true,
     .field = field<&RA::owner_worker_id>},
    {.name = "priority", .default_text = "None", .none_ok = true, .field = field<&RA::priority>},
    {.name = "max_retries", .default_text = "None", .none_ok = true, .field = field<&RA::max_retries>},
    {.name = "timeout_ms", .default_text = "None", .none_ok = true, .field = field<&RA::timeout_ms>},
    {.name = "mode", .default_text = "'fanout'", .field = field<&RA::mode>},
};

constexpr Callable kRegisterSubscription = {
    .class_name = "PyQueue",
    .name = "register_subscription",
    .params = kRegisterParams,
    .doc =
        "Subscribe a task to a topic, or update the subscription of that name.\n\n"
        "mode is 'fanout' (one job per publish) or 'log' (reads the topic's log). An\n"
        "ephemeral subscription (durable=False) names its owner worker and is reaped\n"
        "once that worker stops heartbeating. Updating keeps the active flag and the\n"
        "log cursor; settings left out are cleared.",
};

// Builds a whole SubscriptionRecord from the arguments and hands it to
// storage_register_subscription, which both creates and updates; the handler itself returns None.
Ref register_subscription(PyObject* self, RegisterArgs&& a) {
  SharedBorrow borrow(self);
  SubscriptionRecord row;
  row.created_at = now_millis();
  // The owner rule and the mode are both checked before any member of a is moved out, so a refused
  // call leaves nothing half built and storage untouched.
  row.mode = refusals_as_value_error([&] {
    // Only has_value() is passed, so check_subscription_owner never sees the owner's text.
    check_subscription_owner(a.durable, a.owner_worker_id.has_value());
    return parse_subscription_mode(a.mode);
  });
  row.topic = std::move(a.topic);
  row.subscription_name = std::move(a.subscription_name);
  row.task_name = std::move(a.task_name);
  row.queue = std::move(a.queue);
  row.active = true;
  row.durable = a.durable;
  row.owner_worker_id = std::move(a.owner_worker_id);
  // priority, max_retries and timeout_ms are copied even when empty, so an update that leaves one
  // out sends it to storage empty.
  row.priority = a.priority;
  row.max_retries = a.max_retries;
  row.timeout_ms = a.timeout_ms;
  on_storage(self, [&](const Storage& storage) { storage_register_subscription(storage, row); });
  return none();
}

struct SubscriptionArgs {
  std::string topic;
  std::string subscription_name;
};

constexpr Param kSubscriptionParams[] = {
    {.name = "topic", .field = field<&SubscriptionArgs::topic>},
    {.name = "subscription_name", .field = field<&SubscriptionArgs::subscription_name>},
};

constexpr Callable kUnsubscribe = {
    .class_name = "PyQueue",
    .name = "unsubscribe",
    .params = kSubscriptionParams,
    .doc = "Remove a subscription; its deliveries stay. Returns False when none matched.",
};

// Unlike publish, register_subscription and declare_topic, this handler creates no SharedBorrow of
// its own. It passes self straight to on_storage, whose result goes to the host through to_host;
// the later boolean handlers do the same.
Ref unsubscribe(PyObject* self, const SubscriptionArgs& a) {
  return to_host(on_storage(self, [&](const Storage& storage) {
    return storage_unsubscribe(storage, a.topic, a.subscription_name);
  }));
}

struct ActiveArgs {
  std::string topic;
  std::string subscription_name;
  // The true initialiser is never offered to the host, because kActiveParams gives active no
  // default_text.
  bool active = true;
};

constexpr Param kActiveParams[] = {
    {.name = "topic", .field = field<&ActiveArgs::topic>},
    {.name = "subscription_name", .field = field<&ActiveArgs::subscription_name>},
    {.name = "active", .field = field<&ActiveArgs::active>},
};

constexpr Callable kSetSubscriptionActive = {
    .class_name = "PyQueue",
    .name = "set_subscription_active",
    .params = kActiveParams,
    .doc = "Pause or resume a subscription. Returns False when none matched.",
};

Ref set_subscription_active(PyObject* self, const ActiveArgs& a) {
  return to_host(on_storage(self, [&](const Storage& storage) {
    return storage_set_subscription_active(storage, a.topic, a.subscription_name, a.active);
  }));
}

struct ListSubscriptionsArgs {
  // Empty when the host passes None or nothing, and that selects the unfiltered listing below.
  std::optional<std::string> topic;
};

constexpr Param kListSubscriptionsParams[] = {
    {.name = "topic", .default_text = "None", .none_ok = true, .field = field<&ListSubscriptionsArgs::topic>},
};

constexpr Callable kListSubscriptions = {
    .class_name = "PyQueue",
    .name = "list_subscriptions",
    .params = kListSubscriptionsParams,
    .doc =
        "List subscriptions as (topic, subscription_name, task_name, queue, active,\n"
        "durable) tuples: every one, or with a topic its active ones in publish order.",
};

// Positions in this table are the tuple positions the host receives. mode, owner_worker_id,
// priority, max_retries, timeout_ms and created_at are not exported.
constexpr TupleField<SubscriptionRecord> kSubscriptionTuple[] = {
    tuple_field<&SubscriptionRecord::topic>(),     tuple_field<&SubscriptionRecord::subscription_name>(),
    tuple_field<&SubscriptionRecord::task_name>(), tuple_field<&SubscriptionRecord::queue>(),
    tuple_field<&SubscriptionRecord::active>(),    tuple_field<&SubscriptionRecord::durable>(),
};

Ref list_subscriptions(PyObject* self, const ListSubscriptionsArgs& a) {
  const std::vector<SubscriptionRecord> rows = on_storage(self, [&](const Storage& storage) {
    // Both branches return SubscriptionRecord rows, so a single tuple table serves the filtered
    // and the unfiltered listing.
    return a.topic ? storage_list_topic_subscriptions(storage, *a.topic)
                   : storage_list_subscriptions(storage);
  });
  return rows_to_tuple_list<SubscriptionRecord>(rows, kSubscriptionTuple);
}

constexpr Callable kTopicBacklogStats = {
    .class_name = "PyQueue",
    .name = "topic_backlog_stats",
    .doc =
        "Per subscription, its delivery backlog: (topic, subscription_name, task_name,\n"
        "queue, active, durable, pending, running, dead, oldest_pending_age_ms) tuples.",
};

// Each of the first six entries takes two member pointers: the first reaches the
// SubscriptionRecord held in the backlog row, the second reaches its field. So these positions
// match list_subscriptions' tuples exactly, and the four counts follow them.
constexpr TupleField<SubscriptionBacklog> kBacklogTuple[] = {
    tuple_field<&SubscriptionBacklog::subscription, &SubscriptionRecord::topic>(),
    tuple_field<&SubscriptionBacklog::subscription, &SubscriptionRecord::subscription_name>(),
    tuple_field<&SubscriptionBacklog::subscription, &SubscriptionRecord::task_name>(),
    tuple_field<&SubscriptionBacklog::subscription, &SubscriptionRecord::queue>(),
    tuple_field<&SubscriptionBacklog::subscription, &SubscriptionRecord::active>(),
    tuple_field<&SubscriptionBacklog::subscription, &SubscriptionRecord::durable>(),
    tuple_field<&SubscriptionBacklog::pending>(),
    tuple_field<&SubscriptionBacklog::running>(),
    tuple_field<&SubscriptionBacklog::dead>(),
    tuple_field<&SubscriptionBacklog::oldest_pending_age_ms>(),
};

Ref topic_backlog_stats(PyObject* self) {
  // now_millis is read inside the lambda, when the storage call runs, and it is the reference
  // instant storage is given for oldest_pending_age_ms.
  const auto rows = on_storage(
      self, [&](const Storage& storage) { return storage_topic_backlog_stats(storage, now_millis()); });
  return rows_to_tuple_list<SubscriptionBacklog>(rows, kBacklogTuple);
}

// ---- the log --------------------------------------------------------------------------

constexpr TupleField<TopicMessageRow> kMessageTuple[] = {
    tuple_field<&TopicMessageRow::id>(),         tuple_field<&TopicMessageRow::payload>(),
    tuple_field<&TopicMessageRow::metadata>(),   tuple_field<&TopicMessageRow::notes>(),
    tuple_field<&TopicMessageRow::created_at>(),
};

struct ReadArgs {
  std::string topic;
  std::string subscription_name;
  // Has no default_text in kReadParams, so the zero initialiser is not a host default; the value
  // goes to storage unchanged, with no range check here.
  int64_t limit = 0;
};

constexpr Param kReadParams[] = {
    {.name = "topic", .field = field<&ReadArgs::topic>},
    {.name = "subscription_name", .field = field<&ReadArgs::subscription_name>},
    {.name = "limit", .field = field<&ReadArgs::limit>},
};

constexpr Callable kReadTopicMessages = {
    .class_name = "PyQueue",
    .name = "read_topic_messages",
    .params = kReadParams,
    .doc =
        "Read up to limit messages after a log subscription's cursor, oldest first, as\n"
        "(id, payload, metadata, notes, created_at) tuples. The cursor is not moved.",
};

// Leaves the cursor where it was, so two reads with no ack_topic_cursor between them start from
// the same place; of these calls, only ack_topic_cursor advances it.
Ref read_topic_messages(PyObject* self, const ReadArgs& a) {
  const auto rows = on_storage(self, [&](const Storage& storage) {
    return storage_read_topic_messages(storage, a.topic, a.subscription_name, a.limit);
  });
  return rows_to_tuple_list<TopicMessageRow>(rows, kMessageTuple);
}

struct CursorArgs {
  std::string topic;
  std::string subscription_name;
  // Passed to storage as text; this handler makes no comparison against the current cursor, so the
  // forward-only rule and the False result both come from storage_ack_topic_cursor.
  std::string cursor;
};

constexpr Param kCursorParams[] = {
    {.name = "topic", .field = field<&CursorArgs::topic>},
    {.name = "subscription_name", .field = field<&CursorArgs::subscription_name>},
    {.name = "cursor", .field = field<&CursorArgs::cursor>},
};

constexpr Callable kAckTopicCursor = {
    .class_name = "PyQueue",
    .name = "ack_topic_cursor",
    .params = kCursorParams,
    .doc = "Move a log subscription's cursor forward to cursor. Returns False when it did not move.",
};

Ref ack_topic_cursor(PyObject* self, const CursorArgs& a) {
  return to_host(on_storage(self, [&](const Storage& storage) {
    return storage_ack_topic_cursor(storage, a.topic, a.subscription_name, a.cursor);
  }));
}

struct LeaseArgs {
  std::string topic;
  std::string subscription_name;
  int64_t limit = 0;
  // Like limit, it is required and unchecked here; it is the lease length in milliseconds. For
  // example, 30000 keeps a leased message from the next lease for 30 seconds after the now passed
  // with it.
  int64_t visibility_ms = 0;
};

constexpr Param kLeaseParams[] = {
    {.name = "topic", .field = field<&LeaseArgs::topic>},
    {.name = "subscription_name", .field = field<&LeaseArgs::subscription_name>},
    {.name = "limit", .field = field<&LeaseArgs::limit>},
    {.name = "visibility_ms", .field = field<&LeaseArgs::visibility_ms>},
};

constexpr Callable kLeaseTopicMessages = {
    .class_name = "PyQueue",
    .name = "lease_topic_messages",
    .params = kLeaseParams,
    .doc =
        "Lease up to limit messages to a log subscription for visibility_ms, oldest first,\n"
        "as (id, payload, metadata, notes, created_at) tuples. A message neither acked\n"
        "nor nacked is leased again once its lease runs out.",
};

// Unlike read_topic_messages, this call records a lease per message, so a second lease within
// visibility_ms does not return the same rows.
Ref lease_topic_messages(PyObject* self, const LeaseArgs& a) {
  const auto rows = on_storage(self, [&](const Storage& storage) {
    // The lease starts at now_millis as read when the storage call runs, so the visibility window
    // is measured from there and not from when the host called.
    return storage_lease_topic_messages(storage, a.topic, a.subscription_name, a.limit, a.visibility_ms,
                                        now_millis());
  });
  return rows_to_tuple_list<TopicMessageRow>(rows, kMessageTuple);
}

struct MessageArgs {
  std::string topic;
  std::string subscription_name;
  // Shared by ack_message and nack_message through kMessageParams; the id is the one a lease
  // returned as the first element of its message tuple.
  std::string message_id;
};

constexpr Param kMessageParams[] = {
    {.name = "topic", .field = field<&MessageArgs::topic>},
    {.name = "subscription_name", .field = field<&MessageArgs::subscription_name>},
    {.name = "message_id", .field = field<&MessageArgs::message_id>},
};

constexpr Callable kAckMessage = {
    .class_name = "PyQueue",
    .name = "ack_message",
    .params = kMessageParams,
    .doc = "Acknowledge a leased message; it is never delivered again. False when nothing to ack.",
};

Ref ack_message(PyObject* self, const MessageArgs& a) {
  return to_host(on_storage(self, [&](const Storage& storage) {
    return storage_ack_message(storage, a.topic, a.subscription_name, a.message_id);
  }));
}

constexpr Callable kNackMessage = {
    .class_name = "PyQueue",
    .name = "nack_message",
    .params = kMessageParams,
    .doc = "End a message's lease at once, so the next lease returns it. False when nothing to nack.",
};

// Differs from ack_message only in the storage call: the message stays deliverable, and its next
// lease can come at once rather than after visibility_ms.
Ref nack_message(PyObject* self, const MessageArgs& a) {
  return to_host(on_storage(self, [&](const Storage& storage) {
    return storage_nack_message(storage, a.topic, a.subscription_name, a.message_id);
  }));
}

constexpr Callable kTopicLogStats = {
    .class_name = "PyQueue",
    .name = "topic_log_stats",
    .doc =
        "Per log subscription, its lag: (topic, subscription_name, cursor, lag,\n"
        "oldest_unacked_age_ms) tuples.",
};

constexpr TupleField<TopicLogStat> kLogStatTuple[] = {
    tuple_field<&TopicLogStat::topic>(),
    tuple_field<&TopicLogStat::subscription_name>(),
    tuple_field<&TopicLogStat::cursor>(),
    tuple_field<&TopicLogStat::lag>(),
    tuple_field<&TopicLogStat::oldest_unacked_age_ms>(),
};

Ref topic_log_stats(PyObject* self) {
  // As in topic_backlog_stats, the clock is read inside the storage call, and the ages are
  // measured against it.
  const auto rows = on_storage(
      self, [&](const Storage& storage) { return storage_topic_log_stats(storage, now_millis()); });
  return rows_to_tuple_list<TopicLogStat>(rows, kLogStatTuple);
}

// ---- declarations and the ephemeral sweep ----------------------------------------------

struct DeclareArgs {
  std::string name;
  std::string mode;
  // Empty when the host passes None; the empty optional goes to storage as it is, with no
  // conversion to a zero or default duration here.
  std::optional<int64_t> retention_ms;
};

constexpr Param kDeclareParams[] = {
    {.name = "name", .field = field<&DeclareArgs::name>},
    {.name = "mode", .field = field<&DeclareArgs::mode>},
    {.name = "retention_ms",
     .default_text = "None",
     .none_ok = true,
     .field = field<&DeclareArgs::retention_ms>},
};

constexpr Callable kDeclareTopic = {
    .class_name = "PyQueue",
    .name = "declare_topic",
    .params = kDeclareParams,
    .doc =
        "Declare a log topic: its publishes are kept even without subscribers, each\n"
        "for retention_ms when given. Declaring again replaces the retention.",
};

// Parses mode with the same parser subscriptions use, so it accepts the same words; storage gets
// the parsed mode together with the current time.
Ref declare_topic(PyObject* self, const DeclareArgs& a) {
  SharedBorrow borrow(self);
  const TopicMode mode = refusals_as_value_error([&] { return parse_subscription_mode(a.mode); });
  on_storage(self, [&](const Storage& storage) {
    storage_declare_topic(storage, a.name, mode, a.retention_ms, now_millis());
  });
  return none();
}

constexpr Callable kListDeclaredTopics = {
    .class_name = "PyQueue",
    .name = "list_declared_topics",
    .doc = "List the declared topics as (name, mode, retention_ms, created_at) tuples.",
};

// The one column not read straight from a field: topic_mode_text turns the stored TopicMode into
// its text, so the host gets text rather than the enum's number.
Ref mode_text_value(const DeclaredTopic& t) {
  return to_host(topic_mode_text(t.mode));
}

// A plain function pointer may stand in a tuple table beside tuple_field entries; here
// mode_text_value fills the second position.
constexpr TupleField<DeclaredTopic> kDeclaredTopicTuple[] = {
    tuple_field<&DeclaredTopic::name>(),
    &mode_text_value,
    tuple_field<&DeclaredTopic::retention_ms>(),
    tuple_field<&DeclaredTopic::created_at>(),
};

Ref list_declared_topics(PyObject* self) {
  const auto rows =
      on_storage(self, [&](const Storage& storage) { return storage_list_declared_topics(storage); });
  return rows_to_tuple_list<DeclaredTopic>(rows, kDeclaredTopicTuple);
}

struct ReapArgs {
  // Passed unchanged to reap_ephemeral_subscriptions_if_elected, and that function is what chooses
  // between the elected and the unconditional sweep.
  std::optional<std::string> worker_id;
};

constexpr Param kReapParams[] = {
    {.name = "worker_id", .default_text = "None", .none_ok = true, .field = field<&ReapArgs::worker_id>},
};

constexpr Callable kReapEphemeralSubscriptions = {
    .class_name = "PyQueue",
    .name = "reap_ephemeral_subscriptions",
    .params = kReapParams,
    .doc =
        "Delete the ephemeral subscriptions whose owner stopped heartbeating; returns how many.\n\n"
        "With a worker_id only the holder of the reaper role sweeps (others get 0);\n"
        "without one the sweep always runs.",
};

Ref reap_ephemeral_subscriptions(PyObject* self, const ReapArgs& a) {
  return to_host(on_storage(self, [&](const Storage& storage) {
    return reap_ephemeral_subscriptions_if_elected(storage, a.worker_id, now_millis());
  }));
}

}  // namespace

// Each factory pairs a descriptor with its handler. The three without a params table
// (topic_backlog_stats, topic_log_stats, list_declared_topics) go to noargs_method, and every
// other one goes to fast_method.
PyMethodDef queue_method_publish() {
  return fast_method<kPublish, &publish>();
}
PyMethodDef queue_method_register_subscription() {
  return fast_method<kRegisterSubscription, &register_subscription>();
}
PyMethodDef queue_method_unsubscribe() {
  return fast_method<kUnsubscribe, &unsubscribe>();
}
PyMethodDef queue_method_set_subscription_active() {
  return fast_method<kSetSubscriptionActive, &set_subscription_active>();
}
PyMethodDef queue_method_list_subscriptions() {
  return fast_method<kListSubscriptions, &list_subscriptions>();
}
PyMethodDef queue_method_topic_backlog_stats() {
  return noargs_method<kTopicBacklogStats, &topic_backlog_stats>();
}
PyMethodDef queue_method_read_topic_messages() {
  return fast_method<kReadTopicMessages, &read_topic_messages>();
}
PyMethodDef queue_method_ack_topic_cursor() {
  return fast_method<kAckTopicCursor, &ack_topic_cursor>();
}
PyMethodDef queue_method_lease_topic_messages() {
  return fast_method<kLeaseTopicMessages, &lease_topic_messages>();
}
PyMethodDef queue_method_ack_message() {
  return fast_method<kAckMessage, &ack_message>();
}
PyMethodDef queue_method_nack_message() {
  return fast_method<kNackMessage, &nack_message>();
}
PyMethodDef queue_method_topic_log_stats() {
  return noargs_method<kTopicLogStats, &topic_log_stats>();
}
PyMethodDef queue_method_declare_topic() {
  return fast_method<kDeclareTopic, &declare_topic>();
}
PyMethodDef queue_method_list_declared_topics() {
  return noargs_method<kListDeclaredTopics, &list_declared_topics>();
}
PyMethodDef queue_method_reap_ephemeral_subscriptions() {
  return fast_method<kReapEphemeralSubscriptions, &reap_ephemeral_subscriptions>();
}

}  // namespace tarvel::py
