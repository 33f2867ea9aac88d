// QueueError: the single error type of the core.
//
// Every storage operation, migration, durable-step operation and scheduler
// step either returns its result or throws a QueueError. Each kind carries a
// fixed payload and renders one fixed message text; what() returns that text,
// which is exactly what the host finally sees (the binding layer raises
// RuntimeError with it) and what background loops log.
//
// The kinds keep their ordinal: kind_ordinal() is the position in the list
// below and never changes.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace tarvel {

enum class QueueErrorKind : uint8_t {
  Storage = 0,
  Pool = 1,
  Redis = 2,
  Json = 3,
  JobNotFound = 4,
  TaskNotRegistered = 5,
  Serialization = 6,
  Worker = 7,
  Scheduler = 8,
  RateLimitExceeded = 9,
  QueueFull = 10,
  JobTimeout = 11,
  Config = 12,
  DependencyNotFound = 13,
  LockNotAcquired = 14,
  SettingContended = 15,
  ContractUnsupported = 16,
  ClaimLost = 17,
  StepDivergence = 18,
  StepSequenceChanged = 19,
  StepLimitExceeded = 20,
  // The two kinds that display their text alone, with nothing before it: a
  // permanent durable-step failure, and a transient one that may be retried
  // (also every Redis connection that cannot be opened, "Redis connection
  // error: ...", and a few storage refusals that the step layer retries;
  // also the workflow errors, whose messages the host sees unchanged).
  StepRejected = 21,
  StepUnavailable = 22,
};

// A failure of the SQL layer. `message` is the database's own text (on
// PostgreSQL without its severity prefix); `sqlstate` is the PostgreSQL
// SQLSTATE when there is one; `sqlite_code` the extended SQLite result code.
struct StorageFault {
  std::string message;
  std::string sqlstate;
  int sqlite_code = 0;
};

// A failure of the connection pool. Either its wait for a connection ran out
// ("timed out waiting for connection", with the last connection error the
// pool recorded, if any), or opening a connection failed in a way no wait
// could clear, which ended the wait at once: `cannot_clear`, and
// `last_error` is that failure's text, shown alone.
struct PoolFault {
  std::optional<std::string> last_error;
  bool cannot_clear = false;
};

// A failure of the Redis client or a server error reply.
struct RedisFault {
  std::string message;
};

// A failure of the JSON reader or writer, with the position reached when the
// error has one (line from 1, column = bytes read on that line).
struct JsonFault {
  std::string message;
  std::optional<uint64_t> line;
  std::optional<uint64_t> column;
};

struct QueueFullInfo {
  std::string queue;
  int64_t pending = 0;
  int64_t max_pending = 0;
};

struct ContractInfo {
  uint32_t required = 0;
  uint32_t supported = 0;
};

struct StepDivergenceInfo {
  std::string job_id;
  int32_t position = 0;
  std::string expected;
  std::string found;
};

struct StepSequenceChange {
  std::string job_id;
  uint64_t position = 0;
  std::string recorded;
  std::string running;
  std::string was;
  std::string now;
};

struct StepLimitInfo {
  std::string step;
  std::string limit;  // "step bytes", "total bytes" or "step count"
  uint64_t actual = 0;
  uint64_t max = 0;
};

class QueueError : public std::exception {
 public:
  using Payload =
      std::variant<std::string, StorageFault, PoolFault, RedisFault, JsonFault, QueueFullInfo, ContractInfo,
                   StepDivergenceInfo, std::shared_ptr<const StepSequenceChange>, StepLimitInfo>;

  // Kinds whose payload is one text.
  static QueueError job_not_found(std::string id);
  static QueueError task_not_registered(std::string task);
  static QueueError serialization(std::string text);
  static QueueError worker(std::string text);
  static QueueError scheduler(std::string text);
  static QueueError rate_limit_exceeded(std::string what);
  static QueueError job_timeout(std::string text);
  static QueueError config(std::string text);
  static QueueError dependency_not_found(std::string text);
  static QueueError lock_not_acquired(std::string text);
  static QueueError setting_contended(std::string key);
  static QueueError claim_lost(std::string job_id);
  static QueueError step_rejected(std::string text);
  static QueueError unavailable(std::string text);

  static QueueError storage(StorageFault fault);
  static QueueError storage(std::string message);
  static QueueError pool(PoolFault fault);
  static QueueError redis(std::string message);
  static QueueError json(JsonFault fault);
  static QueueError queue_full(std::string queue, int64_t pending, int64_t max_pending);
  static QueueError contract_unsupported(uint32_t required, uint32_t supported);
  static QueueError step_divergence(std::string job_id, int32_t position, std::string expected,
                                    std::string found);
  static QueueError step_sequence_changed(StepSequenceChange change);
  static QueueError step_limit_exceeded(std::string step, std::string limit, uint64_t actual, uint64_t max);

  // The divergence a durable sleep commit reports when the step recorded at
  // its position was a sleep without a deadline.
  static QueueError sleep_step_divergence(std::string job_id, int32_t position,
                                          std::string_view recorded_step_key);

  QueueErrorKind kind() const noexcept { return kind_; }
  int kind_ordinal() const noexcept { return static_cast<int>(kind_); }
  const Payload& payload() const noexcept { return payload_; }
  // The payload text of the single-text kinds; empty for the others.
  const std::string& text() const noexcept;

  // The rendered message.
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }

 private:
  QueueError(QueueErrorKind kind, Payload payload);

  QueueErrorKind kind_;
  Payload payload_;
  std::string message_;
};

// Renders the message of a kind and payload (what QueueError::what() holds).
std::string render_queue_error(QueueErrorKind kind, const QueueError::Payload& payload);

}  // namespace tarvel
