/*
 * Defines the field table for a subscription document and the write and read calls that use it.
 * The table order is the member order in the written object. Fields added later carry JSON
 * defaults, so older documents that lack them still read. The mode uses the shared mode-text kind
 * from topic_json.
 */
#include "model/sub_entry_json.h"

#include "model/topic_json.h"

namespace tarvel {

const JsonRecord<SubscriptionRecord>& sub_entry_json_record() {
  using S = SubscriptionRecord;
  static const JsonRecord<S> record(
      "SubEntry", {
                      json_field<&S::topic>("topic"),
                      json_field<&S::subscription_name>("subscription_name"),
                      json_field<&S::task_name>("task_name"),
                      json_field<&S::queue>("queue"),
                      json_field<&S::active>("active"),
                      json_field<&S::durable>("durable"),
                      json_field<&S::owner_worker_id>("owner_worker_id"),
                      json_field<&S::created_at>("created_at"),
                      json_field<&S::priority>("priority").defaulted("null"),
                      json_field<&S::max_retries>("max_retries").defaulted("null"),
                      json_field<&S::timeout_ms>("timeout_ms").defaulted("null"),
                      json_field<&S::mode>("mode", topic_mode_text_json_kind()).defaulted(R"("fanout")"),
                      json_field<&S::cursor>("cursor").defaulted("null"),
                  });
  return record;
}

void serialize_sub_entry(const SubscriptionRecord& subscription, std::string& out) {
  write_json_record(out, sub_entry_json_record(), subscription);
}

SubscriptionRecord sub_entry_from_json(std::string_view bytes) {
  return read_json_record(bytes, sub_entry_json_record());
}

}  // namespace tarvel
