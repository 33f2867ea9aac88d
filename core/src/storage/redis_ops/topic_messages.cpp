/*
 * Keeps topic messages on Redis as stream entries carrying payload, created_at and optional
 * metadata, notes and expires_at fields: XADD appends them and XRANGE reads them back through
 * topic_message_from_stream_entry. Log subscriptions advance a cursor stored in their subscription
 * document, while leasing records per-message delivery state in a per-subscription hash that the
 * lease and ack/nack scripts update. Purging trims each stream below the lowest cursor, deletes
 * expired entries and deletes entries that every log reader has acknowledged. Publishing joins the
 * stream append and the delivery jobs for the active subscriptions into one watched transaction.
 */
#include "storage/redis_ops/topic_messages.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <tuple>

#include "common/checked.h"
#include "common/number_text.h"
#include "common/test_knob.h"
#include "model/batch.h"
#include "model/job_json.h"
#include "model/redis_replies.h"
#include "model/sub_entry_json.h"
#include "model/topic_json.h"
#include "storage/redis/documents.h"
#include "storage/redis/key_space.h"
#include "storage/redis/optimistic_write.h"
#include "storage/redis/scripts.h"
#include "storage/redis_ops/enqueue.h"

namespace tarvel {

namespace {

// Set only by tests; it fires inside the publish callback after every read and before the commands
// are returned, so a test can change a watched key there and force another run.
TestKnob<std::function<void()>> g_publish_hook;

void before_publish_exec() {
  if (auto hook = g_publish_hook.get()) hook();
}

// Views the payload bytes as characters without copying; the view is valid only while `bytes`
// lives.
std::string_view bytes_view(const Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The subscription's document when it is a log subscription; nullopt when
// it is missing or not one.
std::optional<SubscriptionRecord> load_log_subscription(RedisConnection& conn, const std::string& key) {
  const std::optional<std::string> text = conn.command({"GET", key}).string_or_nil();
  if (!text) return std::nullopt;
  // A subscription that exists but is not a log subscription also gives nullopt, so callers treat
  // it exactly like a missing one.
  std::optional<SubscriptionRecord> sub = decode_document(*text, Unreadable::Fail, sub_entry_from_json);
  if (!sub || sub->mode != TopicMode::Log) return std::nullopt;
  return sub;
}

// The largest id a stream can hold; reads treat it as "nothing can follow", and purge starts its
// search for the lowest cursor from it.
constexpr StreamId kLastStreamId{std::numeric_limits<uint64_t>::max(), std::numeric_limits<uint64_t>::max()};

std::vector<TopicMessageRow> messages_of(std::string_view topic, const RedisReply& range) {
  std::vector<TopicMessageRow> out;
  for (const RedisReply& entry : range.array()) out.push_back(topic_message_from_stream_entry(topic, entry));
  return out;
}

std::optional<std::string> field_of(const RedisReply& entry, std::string_view name) {
  // An entry is [id, [field, value, field, value, ...]]; the first matching field wins, a trailing
  // field without a value is ignored, and a non-string value reads as absent.
  const std::vector<RedisReply>& fields = entry.array().at(1).array();
  for (size_t i = 0; i + 1 < fields.size(); i += 2) {
    if (fields[i].kind() == RedisReply::Kind::String && fields[i].string() == name) {
      if (fields[i + 1].kind() != RedisReply::Kind::String) return std::nullopt;
      return fields[i + 1].string();
    }
  }
  return std::nullopt;
}

std::string successor_id(StreamId id) {
  // Smallest id after `id`: "5-3" gives "5-4", while "5-<max>" carries into "6-0". Purge routes
  // the all-max id to MAXLEN 0 before it gets here.
  if (id.second == std::numeric_limits<uint64_t>::max()) {
    return fmt::format("{}-0", id.first + 1);
  }
  return fmt::format("{}-{}", id.first, id.second + 1);
}

}  // namespace

TopicMessageRow topic_message_from_stream_entry(std::string_view topic, const RedisReply& entry) {
  TopicMessageRow row;
  row.id = entry.array().at(0).text();
  row.topic = std::string(topic);
  if (std::optional<std::string> payload = field_of(entry, "payload")) {
    row.payload.assign(payload->begin(), payload->end());
  }
  row.metadata = field_of(entry, "metadata");
  row.notes = field_of(entry, "notes");
  if (std::optional<std::string> created = field_of(entry, "created_at")) {
    // A missing or unreadable created_at becomes 0; an unreadable expires_at becomes nullopt, the
    // same as none.
    row.created_at = parse_decimal_i64(*created).value_or(0);
  }
  if (std::optional<std::string> expires = field_of(entry, "expires_at")) {
    row.expires_at = parse_decimal_i64(*expires);
  }
  return row;
}

namespace {

void xadd_command(const RedisStore& store, RedisCommands& commands, std::string_view topic,
                  const Bytes& payload, const std::optional<std::string>& metadata,
                  const std::optional<std::string>& notes, std::optional<int64_t> expires_at,
                  const std::string& created_at) {
  const std::string key = store.keys().topic(topic);
  // "*" lets the server assign the id. The views point into key, expires and the caller's strings,
  // all of which are still alive when commands.add runs.
  std::vector<std::string_view> args = {"XADD",       key,       "*", "payload", bytes_view(payload),
                                        "created_at", created_at};
  if (metadata) args.insert(args.end(), {"metadata", *metadata});
  if (notes) args.insert(args.end(), {"notes", *notes});
  const std::string expires = expires_at ? i64_to_string(*expires_at) : std::string();
  if (expires_at) args.insert(args.end(), {"expires_at", expires});
  commands.add(RedisArgs(args));
}

}  // namespace

TopicMessageRow redis_append_topic_message(const RedisStore& store, std::string_view topic,
                                           const Bytes& payload, const std::optional<std::string>& metadata,
                                           const std::optional<std::string>& notes,
                                           std::optional<int64_t> expires_at, int64_t now) {
  RedisCommands commands;
  // `now` is stamped as created_at text; the returned row echoes the inputs plus the
  // server-assigned id instead of reading the entry back.
  xadd_command(store, commands, topic, payload, metadata, notes, expires_at, i64_to_string(now));
  RedisConnection conn = open_redis_connection(store);
  std::vector<RedisReply> replies = conn.pipeline(commands);
  return TopicMessageRow{
      replies.at(0).string(), std::string(topic), payload, metadata, notes, now, expires_at};
}

std::vector<TopicMessageRow> redis_read_topic_messages(const RedisStore& store, std::string_view topic,
                                                       std::string_view subscription_name, int64_t limit) {
  // A limit of zero or below returns before any connection is opened.
  if (limit <= 0) return {};
  const RedisKeys keys = store.keys();
  RedisConnection conn = open_redis_connection(store);
  const std::optional<SubscriptionRecord> sub =
      load_log_subscription(conn, keys.subscription(topic, subscription_name));
  if (!sub) return {};
  std::string start = "-";
  if (sub->cursor) {
    // Nothing follows the greatest id, which the server refuses as an
    // exclusive start.
    if (parse_stream_id(*sub->cursor) == kLastStreamId) return {};
    // stream_start_after gives an exclusive start, so the entry at the cursor itself is not read
    // again.
    start = stream_start_after(*sub->cursor);
  }
  const std::string count = i64_to_string(limit);
  return messages_of(topic, conn.command({"XRANGE", keys.topic(topic), start, "+", "COUNT", count}));
}

bool redis_ack_topic_cursor(const RedisStore& store, std::string_view topic,
                            std::string_view subscription_name, std::string_view cursor) {
  const std::string key = store.keys().subscription(topic, subscription_name);
  RedisConnection conn = open_redis_connection(store);
  const std::optional<std::vector<RedisReply>> written =
      redis_optimistic_write(conn, {key}, [&](RedisConnection& c) -> std::optional<RedisCommands> {
        std::optional<SubscriptionRecord> sub = load_log_subscription(c, key);
        if (!sub) return std::nullopt;
        // The cursor only moves forward: with "10-2" stored, acking "10-1" or "10-2" writes
        // nothing and answers false, while "10-3" is written; a subscription with no cursor takes
        // any value.
        if (sub->cursor && parse_stream_id(cursor) <= parse_stream_id(*sub->cursor)) return std::nullopt;
        sub->cursor = std::string(cursor);
        std::string document;
        try {
          serialize_sub_entry(*sub, document);
        } catch (const JsonError& e) {
          // A serialization failure leaves as a QueueError and aborts the write before anything is
          // sent.
          throw e.to_queue_error();
        }
        RedisCommands commands;
        commands.add({"SET", key, document});
        return commands;
      });
  return written.has_value();
}

std::vector<TopicMessageRow> redis_lease_topic_messages(const RedisStore& store, std::string_view topic,
                                                        std::string_view subscription_name, int64_t limit,
                                                        int64_t visibility_ms, int64_t now) {
  if (limit < 1) return {};
  const RedisKeys keys = store.keys();
  RedisConnection conn = open_redis_connection(store);
  if (!load_log_subscription(conn, keys.subscription(topic, subscription_name))) return {};

  const std::string stream = keys.topic(topic);
  const std::string deliveries = keys.pmdeliv(topic, subscription_name);
  const std::string now_text = i64_to_string(now);
  // saturating_add keeps a huge visibility from overflowing; the script gets `now` and this lease
  // end as its first two arguments.
  const std::string until = i64_to_string(saturating_add(now, visibility_ms));
  const std::string count = i64_to_string(limit);
  const uint64_t wanted = static_cast<uint64_t>(limit);

  std::vector<TopicMessageRow> leased;
  std::string start = "-";
  while (leased.size() < wanted) {
    const RedisReply page = conn.command({"XRANGE", stream, start, "+", "COUNT", count});
    const std::vector<RedisReply>& entries = page.array();
    if (entries.empty()) break;
    // The next page starts exclusively after this page's last id, so no entry is offered twice.
    start = "(" + entries.back().array().at(0).text();

    // The script gets the number still wanted, then the page's ids, and answers the ids it
    // actually leased.
    const std::string still = std::to_string(wanted - leased.size());
    std::vector<std::string_view> args = {now_text, until, still};
    // The keys are views into `page`, which stays alive for the rest of this loop body, where
    // every lookup happens.
    std::map<std::string_view, const RedisReply*> by_id;
    for (const RedisReply& entry : entries) {
      const std::string& id = entry.array().at(0).text();
      args.push_back(id);
      by_id.emplace(id, &entry);
    }
    const std::string_view script_keys[] = {deliveries};
    const ScriptReply taken =
        run_script(conn, redis_lease_messages_script(), RedisArgs(script_keys), RedisArgs(args));
    for (size_t i = 0; i < taken.list().size(); ++i) {
      const std::string id = taken.item_text(i);
      leased.push_back(topic_message_from_stream_entry(topic, *by_id.at(id)));
    }
    // A page shorter than the limit means the stream is exhausted. For example, limit 3 with a
    // full first page of which the script takes one continues on the next page asking for 2.
    if (entries.size() < wanted) break;
  }
  return leased;
}

bool redis_ack_nack_message(const RedisStore& store, std::string_view topic,
                            std::string_view subscription_name, std::string_view message_id,
                            std::string_view new_state) {
  const std::string deliveries = store.keys().pmdeliv(topic, subscription_name);
  RedisConnection conn = open_redis_connection(store);
  // True only when the script answers 1.
  return run_script(conn, redis_ack_nack_message_script(), {deliveries}, {message_id, new_state}).integer() ==
         1;
}

uint64_t redis_purge_topic_messages(const RedisStore& store,
                                    const std::vector<SubscriptionRecord>& subscriptions, int64_t now,
                                    int64_t batch) {
  if (batch < 1) return 0;
  // Only log subscriptions count as readers; topics are grouped so every test below is per topic.
  std::map<std::string, std::vector<const SubscriptionRecord*>> log_readers;
  for (const SubscriptionRecord& s : subscriptions) {
    if (s.mode == TopicMode::Log) log_readers[s.topic].push_back(&s);
  }
  const RedisKeys keys = store.keys();
  RedisConnection conn = open_redis_connection(store);
  std::set<std::string> topics;
  for (const auto& [topic, readers] : log_readers) topics.insert(topic);
  const RedisReply names = conn.command({"HKEYS", keys.topics()});
  // Topics come from both the readers and the topics hash; the std::set removes duplicates and
  // walks them in sorted order.
  for (const RedisReply& name : names.array()) topics.insert(name.text());

  // `batch` caps each XRANGE scan, so a single pass examines at most that many entries for expiry
  // and again for acknowledgement.
  const std::string count = i64_to_string(batch);
  uint64_t total = 0;
  auto add = [&](const RedisReply& removed) {
    // Negative replies count as 0 removed.
    total += static_cast<uint64_t>(std::max<int64_t>(0, removed.integer()));
  };
  for (const std::string& topic : topics) {
    const std::string stream = keys.topic(topic);
    const auto found = log_readers.find(topic);
    const std::vector<const SubscriptionRecord*> readers =
        found == log_readers.end() ? std::vector<const SubscriptionRecord*>{} : found->second;

    // Trim what every cursor has passed.
    const bool all_cursors =
        !readers.empty() &&
        std::all_of(readers.begin(), readers.end(), [](const auto* s) { return s->cursor.has_value(); });
    // One reader still without a cursor has read nothing yet, so that topic is not trimmed at all.
    if (all_cursors) {
      StreamId lowest = kLastStreamId;
      for (const SubscriptionRecord* s : readers) lowest = std::min(lowest, parse_stream_id(*s->cursor));
      if (lowest == kLastStreamId) {
        add(conn.command({"XTRIM", stream, "MAXLEN", "0"}));
      } else {
        // MINID drops ids below the threshold, so the successor also drops the lowest cursor's own
        // entry: cursors 7-1 and 9-0 give MINID 7-2. An all-max lowest cursor empties the stream
        // with MAXLEN 0.
        add(conn.command({"XTRIM", stream, "MINID", successor_id(lowest)}));
      }
    }

    // Expired messages.
    std::vector<std::pair<std::string, std::optional<std::string>>> expiries;
    const RedisReply range = conn.command({"XRANGE", stream, "-", "+", "COUNT", count});
    for (const RedisReply& entry : range.array()) {
      expiries.emplace_back(entry.array().at(0).text(), field_of(entry, "expires_at"));
    }
    // expired_topic_entry_ids decides from each entry's expires_at text against `now`.
    const std::vector<std::string> expired = expired_topic_entry_ids(expiries, now);
    if (!expired.empty()) {
      std::vector<std::string_view> args = {"XDEL", stream};
      args.insert(args.end(), expired.begin(), expired.end());
      add(conn.command(RedisArgs(args)));
    }

    // Messages every lease consumer has acknowledged.
    if (readers.empty()) continue;
    RedisCommands reads;
    for (const SubscriptionRecord* s : readers)
      reads.add({"HGETALL", keys.pmdeliv(topic, s->subscription_name)});
    std::vector<RedisHashFields> maps;
    bool any_empty = false;
    for (const RedisReply& reply : conn.pipeline(reads)) {
      RedisHashFields fields;
      const std::vector<RedisReply>& flat = reply.array();
      for (size_t i = 0; i + 1 < flat.size(); i += 2) fields.emplace(flat[i].text(), flat[i + 1].text());
      any_empty = any_empty || fields.empty();
      maps.push_back(std::move(fields));
    }
    // A reader whose delivery hash is empty keeps every entry of the topic.
    if (any_empty) continue;
    std::vector<std::string> ids;
    // Read again after the trim and the expiry deletes, so entries already removed are not
    // candidates.
    const RedisReply again = conn.command({"XRANGE", stream, "-", "+", "COUNT", count});
    for (const RedisReply& entry : again.array()) {
      ids.push_back(entry.array().at(0).text());
    }
    const std::vector<std::string> acked = acked_topic_entry_ids(ids, maps);
    if (acked.empty()) continue;
    RedisCommands deletes;
    std::vector<std::string_view> xdel = {"XDEL", stream};
    xdel.insert(xdel.end(), acked.begin(), acked.end());
    deletes.add(RedisArgs(xdel));
    for (const SubscriptionRecord* s : readers) {
      const std::string hash = keys.pmdeliv(topic, s->subscription_name);
      std::vector<std::string_view> hdel = {"HDEL", hash};
      hdel.insert(hdel.end(), acked.begin(), acked.end());
      deletes.add(RedisArgs(hdel));
    }
    std::optional<std::vector<RedisReply>> replies = conn.transaction(deletes);
    // The XDEL count is the first reply of the transaction; HDEL counts are not added, and nothing
    // is counted when no replies come back.
    if (replies) add(replies->at(0));
  }
  return total;
}

void set_redis_publish_hook(std::function<void()> hook) {
  g_publish_hook.set(std::move(hook));
}

std::vector<Job> redis_publish(const RedisStore& store, const PublishRequest& publish, int64_t now) {
  const RedisKeys keys = store.keys();
  const std::string by_topic = keys.subs_by_topic(publish.topic);
  const std::string topics = keys.topics();
  const bool idempotent = publish.idempotency_key.has_value();
  RedisConnection conn = open_redis_connection(store);
  // The insert script runs inside the transaction, where a server that does
  // not know it could not load it.
  if (idempotent) conn.command({"SCRIPT", "LOAD", unique_insert_script().source()});

  bool appended = false;
  std::vector<Job> jobs;
  const std::optional<std::vector<RedisReply>> replies = redis_optimistic_write(
      conn, {by_topic, topics}, [&](RedisConnection& c) -> std::optional<RedisCommands> {
        // Reset on every run, because a retried callback must rebuild the append flag and the job
        // list from fresh reads.
        appended = false;
        jobs.clear();
        std::vector<std::string> sub_keys;
        const RedisReply names = c.command({"SMEMBERS", by_topic});
        for (const RedisReply& name : names.array()) {
          sub_keys.push_back(keys.subscription(publish.topic, name.text()));
        }
        std::vector<SubscriptionRecord> subscriptions;
        if (!sub_keys.empty()) {
          std::vector<std::string_view> watch = {"WATCH"};
          watch.insert(watch.end(), sub_keys.begin(), sub_keys.end());
          // Each subscription document joins the watch, so a pause, ack or re-registration racing
          // this publish makes it run again.
          c.command(RedisArgs(watch));
          subscriptions = active_topic_subscriptions(
              redis_load_documents(c, sub_keys, Unreadable::Fail, sub_entry_from_json));
          // Subscriptions are ordered by created_at, then name, which fixes the job order and
          // therefore each job's reply position below.
          std::stable_sort(subscriptions.begin(), subscriptions.end(), [](const auto& a, const auto& b) {
            return std::tie(a.created_at, a.subscription_name) < std::tie(b.created_at, b.subscription_name);
          });
        }
        // The declared topic is read lazily through the lambda, on the same watched connection.
        const PublishLogEntry log = publish_log_entry(
            publish, subscriptions,
            [&]() -> std::optional<DeclaredTopic> {
              const std::optional<std::string> entry =
                  c.command({"HGET", topics, publish.topic}).string_or_nil();
              if (!entry) return std::nullopt;
              return decode_document(*entry, Unreadable::Fail, [&](std::string_view text) {
                return topic_entry_from_json(publish.topic, text);
              });
            },
            now);

        RedisCommands commands;
        if (log.kept) {
          xadd_command(store, commands, publish.topic, publish.payload, publish.metadata, publish.notes,
                       log.expires_at, i64_to_string(now));
          appended = true;
        }
        jobs = jobs_from_enqueue_options(publish_deliveries(publish, subscriptions), now);
        for (const Job& job : jobs) {
          std::string document;
          serialize_job(job, document);
          // Without an idempotency key, each job is written by the plain new-job commands.
          if (!idempotent) {
            redis_new_job_commands(store, commands, job, {}, document);
            continue;
          }
          const RedisScriptCall call = redis_unique_insert_call(store, job, {}, document);
          // With an idempotency key, each job adds exactly one EVALSHA of the unique insert
          // script; the reply mapping below rests on that one-to-one count.
          std::vector<std::string_view> eval = {"EVALSHA", unique_insert_script().sha1()};
          const std::string key_count = std::to_string(call.keys.size());
          eval.push_back(key_count);
          eval.insert(eval.end(), call.keys.begin(), call.keys.end());
          eval.insert(eval.end(), call.args.begin(), call.args.end());
          commands.add(RedisArgs(eval));
        }
        before_publish_exec();
        // The hook still runs when there is nothing to send; an empty command list commits
        // nothing, and the jobs list is then empty as well.
        if (commands.empty()) return std::nullopt;
        return commands;
      });
  if (idempotent && replies) {
    // Each delivery's script answered nil for the job it wrote, or the
    // document of the live job already holding the delivery's key.
    const size_t first = appended ? 1 : 0;
    for (size_t i = 0; i < jobs.size(); ++i) {
      const ScriptReply holder = decode_script_reply(replies->at(first + i));
      // The caller gets the job already holding the key in place of the one this publish built.
      if (!holder.is_nil()) jobs[i] = decode_document(holder.text(), Unreadable::Fail, job_from_json).value();
    }
  }
  return jobs;
}

}  // namespace tarvel
