// Periodic schedules on Redis.
//
// A schedule is periodic:<name> (a PeriodicEntry document,
// model/periodic_json.h) and, while it may fire, the member <name> of the
// sorted set periodic:due scored by its next_run. Registration and resuming
// of an enabled schedule add the member, pausing and deleting take it out,
// and the advance of a firing puts it back with the new next_run whatever
// the document's enabled says: the due listing reads only enabled
// documents, so a paused schedule never fires.
//
// Names. periodic:due is the key a schedule named "due" would have, so on
// Redis registration refuses that name before any write ("the schedule name
// 'due' is reserved on the Redis store", a config error); no document can
// exist under it, and the other operations answer as for any unknown name
// without touching the due set.
//
// Writes. Every write of a document is the compare-and-write script of
// storage/redis/scripts.h: it applies only while the document is still the
// one its caller read (or still absent), else the caller reads again, at
// most kRedisWatchAttempts times. So no writer undoes a change it did not
// see: a re-registration carries the last_run of the document it replaces,
// a pause keeps the next_run a firing wrote, and of several schedulers that
// listed one firing exactly one advances it (the advance is a
// compare-and-set on the next_run it was listed with). Deleting is one
// pipeline (DEL and ZREM).
//
// Reads. The listing walks periodic:* with SCAN (COUNT 100), leaves out the
// due set and any key the scan repeats, and reads the documents; the due
// listing takes the members scored at or before now, ascending, skips names
// without a document (their member stays) and keeps the enabled documents
// whose own next_run is at or before now (a firing another scheduler
// advanced between the range read and the document read is not due).
// A document that does not read fails either listing with QueueError Json,
// and stops the firing of every schedule until it is deleted or registered
// again (registration replaces an unreadable document, with no last_run).
//
// Errors: the connection error ("Redis connection error: {}"), QueueError
// Redis for a failed command, QueueError Json as above; set-enabled and the
// advance fail without writing on a document that does not read. Each call
// opens its own connection.
//
// Thread safety: any thread, concurrently.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "model/periodic_entry.h"
#include "storage/ops/periodic.h"
#include "storage/redis/store.h"

namespace tarvel {

void redis_register_periodic(const RedisStore& store, const PeriodicEntry& entry);
std::vector<PeriodicEntry> redis_list_periodic(const RedisStore& store);
bool redis_delete_periodic(const RedisStore& store, std::string_view name);
bool redis_set_periodic_enabled(const RedisStore& store, std::string_view name, bool enabled);
std::vector<PeriodicEntry> redis_list_due_periodic(const RedisStore& store, int64_t now);
bool redis_update_periodic_schedule(const RedisStore& store, std::string_view name, int64_t last_run,
                                    int64_t next_run, int64_t listed_next_run);

class RedisPeriodicOps final : public PeriodicOps {
 public:
  explicit RedisPeriodicOps(RedisStore store) : store_(std::move(store)) {}

  void register_periodic(const PeriodicEntry& entry) const override { redis_register_periodic(store_, entry); }
  std::vector<PeriodicEntry> list_periodic() const override { return redis_list_periodic(store_); }
  bool delete_periodic(std::string_view name) const override { return redis_delete_periodic(store_, name); }
  bool set_periodic_enabled(std::string_view name, bool enabled) const override {
    return redis_set_periodic_enabled(store_, name, enabled);
  }
  std::vector<PeriodicEntry> list_due_periodic(int64_t now) const override {
    return redis_list_due_periodic(store_, now);
  }
  bool update_periodic_schedule(std::string_view name, int64_t last_run, int64_t next_run,
                                int64_t listed_next_run) const override {
    return redis_update_periodic_schedule(store_, name, last_run, next_run, listed_next_run);
  }

 private:
  RedisStore store_;
};

}  // namespace tarvel
