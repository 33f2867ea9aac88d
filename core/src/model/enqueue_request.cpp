#include "model/enqueue_request.h"

#include <fmt/format.h>

#include <cmath>
#include <utility>

#include "common/checked.h"
#include "common/error.h"
#include "model/host_seconds.h"
#include "model/text_limits.h"

namespace tarvel {

namespace {

[[noreturn]] void refuse(std::string text) {
  throw QueueError::config(std::move(text));
}

// The instant `seconds` after `now`; seconds beyond what milliseconds could
// hold are refused.
int64_t instant_after(int64_t now, double seconds, const char* name) {
  return instant_after_seconds(now, seconds, name, OversizeSeconds::Refuse);
}

// The batch form: an invalid value means none, and the sum saturates.
std::optional<int64_t> batch_instant_after(int64_t now, const std::optional<double>& seconds) {
  if (!seconds || !std::isfinite(*seconds) || *seconds < 0) return std::nullopt;
  return saturating_add(now, seconds_to_millis_saturating(*seconds));
}

// Without max_wait_ms a steady burst could push a debounced job back for
// ever, so the three window arguments travel together.
void check_debounce_arguments(const EnqueueRequest& r) {
  const bool debounced = r.debounce_key.has_value();
  const bool window = r.debounce_window_ms.has_value();
  const bool max_wait = r.debounce_max_wait_ms.has_value();
  if (debounced ? (!window || !max_wait) : (window || max_wait)) {
    refuse("debounce_key, debounce_window_ms and debounce_max_wait_ms must be supplied together");
  }
  if (!debounced && (r.debounce_replace_payload || r.debounce_max_pending)) {
    refuse(
        "debounce_replace_payload and debounce_max_pending require debounce_key, "
        "debounce_window_ms and debounce_max_wait_ms");
  }
}

void check_optional_text(std::string_view argument, const std::optional<std::string>& text,
                         size_t max_bytes) {
  if (text) check_text(argument, *text, max_bytes);
}

// Names, keys and ids are bounded and free of NUL; metadata and notes only
// free of NUL (text_limits.h). In argument order.
void check_texts(const EnqueueRequest& r) {
  check_text("task_name", r.task_name, kMaxNameBytes);
  check_text("queue", r.queue, kMaxNameBytes);
  check_optional_text("unique_key", r.unique_key, kMaxKeyBytes);
  check_optional_text("metadata", r.metadata, kUnbounded);
  check_optional_text("notes", r.notes, kUnbounded);
  for (const std::string& id : r.depends_on) check_text("depends_on", id, kMaxJobIdBytes);
  check_optional_text("debounce_key", r.debounce_key, kMaxKeyBytes);
}

// The same for job `i` of a batch. The arguments are the batch's lists, so a
// refusal names the list and the position; the name is only built for a
// text that is refused.
void check_batch_text(std::string_view list, size_t i, const std::optional<std::string>& text,
                      size_t max_bytes) {
  if (text && !text_fits(*text, max_bytes)) {
    check_text(fmt::format("{}[{}]", list, i), *text, max_bytes);
  }
}

void check_batch_texts(const BatchEnqueueItem& item, size_t i) {
  if (!text_fits(item.task_name, kMaxNameBytes)) {
    check_text(fmt::format("task_names[{}]", i), item.task_name, kMaxNameBytes);
  }
  check_batch_text("queues", i, item.queue, kMaxNameBytes);
  check_batch_text("unique_keys", i, item.unique_key, kMaxKeyBytes);
  check_batch_text("metadata_list", i, item.metadata, kUnbounded);
  check_batch_text("notes_list", i, item.notes, kUnbounded);
}

}  // namespace

NormalisedEnqueue normalise_enqueue(EnqueueRequest r, const EnqueueDefaults& defaults, int64_t now) {
  check_texts(r);
  check_debounce_arguments(r);

  NormalisedEnqueue out;
  EnqueueOptions& o = out.options;
  o.scheduled_at = r.delay_seconds ? instant_after(now, *r.delay_seconds, "delay_seconds") : now;
  if (r.expires) o.expires_at = instant_after(now, *r.expires, "expires");
  if (r.result_ttl) o.result_ttl_ms = millis_of_seconds(*r.result_ttl, "result_ttl");
  o.timeout_ms = millis_of_seconds(r.timeout.value_or(defaults.timeout_seconds), "timeout");
  o.priority = r.priority.value_or(defaults.priority);
  o.max_retries = r.max_retries.value_or(defaults.max_retries);
  o.namespace_ = defaults.namespace_;
  o.task_name = std::move(r.task_name);
  o.payload = std::move(r.payload);
  o.queue = std::move(r.queue);
  o.unique_key = std::move(r.unique_key);
  o.metadata = std::move(r.metadata);
  o.notes = std::move(r.notes);
  o.depends_on = std::move(r.depends_on);
  o.debounce_key = std::move(r.debounce_key);

  if (o.debounce_key) {
    out.route = EnqueueRoute::Debounced;
    out.debounce = DebounceOptions{*r.debounce_window_ms, *r.debounce_max_wait_ms, r.debounce_replace_payload,
                                   r.debounce_max_pending};
  } else if (o.unique_key) {
    out.route = EnqueueRoute::Unique;
  }
  return out;
}

std::vector<EnqueueOptions> normalise_enqueue_batch(std::vector<BatchEnqueueItem> items,
                                                    const EnqueueDefaults& defaults, int64_t now) {
  // Every text is checked before any job is built: a refused batch is
  // refused as a whole, whatever its position.
  for (size_t i = 0; i < items.size(); ++i) check_batch_texts(items[i], i);
  std::vector<EnqueueOptions> batch(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    BatchEnqueueItem& item = items[i];
    EnqueueOptions& o = batch[i];
    o.task_name = std::move(item.task_name);
    o.payload = std::move(item.payload);
    o.queue = item.queue ? std::move(*item.queue) : kDefaultQueue;
    o.priority = item.priority.value_or(defaults.priority);
    o.max_retries = item.max_retries.value_or(defaults.max_retries);
    o.timeout_ms = millis_of_seconds(item.timeout.value_or(defaults.timeout_seconds), "timeout");
    o.scheduled_at = batch_instant_after(now, item.delay_seconds).value_or(now);
    o.unique_key = std::move(item.unique_key);
    o.metadata = std::move(item.metadata);
    o.notes = std::move(item.notes);
    o.expires_at = batch_instant_after(now, item.expires);
    if (item.result_ttl) o.result_ttl_ms = saturating_mul<int64_t>(*item.result_ttl, 1000);
    o.namespace_ = defaults.namespace_;
  }
  return batch;
}

}  // namespace tarvel
