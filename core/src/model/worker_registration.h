// What a starting worker tells the registry about itself. The registry adds
// the rest of the record (last_heartbeat and started_at = now, status
// "active"); the texts of queues, tags and resources are the runtime's and
// are stored as given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tarvel {

struct WorkerRegistration {
  std::string worker_id;
  std::string queues;  // the queue names joined by ","
  std::optional<std::string> tags;
  std::optional<std::string> resources;
  std::optional<std::string> resource_health;
  int32_t threads = 0;
  std::optional<std::string> hostname;
  std::optional<int32_t> pid;
  std::optional<std::string> pool_type;
  std::optional<std::string> sdk;
  std::optional<std::string> sdk_version;
  std::optional<std::string> registry_fingerprint;
};

}  // namespace tarvel
