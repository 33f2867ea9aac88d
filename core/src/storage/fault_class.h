// What a failed storage call says about trying it again.
#pragma once

#include "common/error.h"

namespace tarvel {

// An integrity violation no retry can pass: unique, foreign key, not null,
// check and restrict. PostgreSQL names them by SQLSTATE, SQLite by its
// extended result code (a primary key is a unique constraint there; a
// restricting foreign key reports as a foreign key).
bool is_integrity_violation(const StorageFault& fault);

// Whether the same call may succeed later: a storage failure that is not an
// integrity violation (a busy SQLite file, a dropped connection), a pool
// that timed out waiting for a connection, a Redis failure, a Redis server
// that could not be reached (Unavailable).
bool may_pass_on_retry(const QueueError& error);

}  // namespace tarvel
