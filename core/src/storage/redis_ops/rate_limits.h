// Dispatch rate limits on Redis: token buckets under rate_limit:<bucket key>,
// refilled and taken from in one script (scripts.h, redis_take_token_script),
// so concurrent schedulers of every process draw from one bucket and never
// take the same token twice.
//
// The bucket document is written by the server's JSON encoder:
//   {key, tokens, max_tokens, refill_rate, last_refill}   (member order free)
// Only tokens and last_refill are read back; max_tokens and refill_rate are
// the last caller's, kept for inspection. The encoder keeps 14 significant
// digits, so a fractional level reads back rounded there; instants (13
// digits until the year 2286) come back whole. No expiry.
#pragma once

#include <cstdint>
#include <string_view>

#include "storage/redis/store.h"

namespace tarvel {

// DispatchOps::take_rate_limit_token: true when a token was taken. The
// bucket is rewritten on every call, a refused one included (its refill
// credited, last_refill = now). Errors: the store's connection error; a
// stored value that is not a bucket, or any failed command, QueueError
// Redis, the value left as it was.
bool redis_take_rate_limit_token(const RedisStore& store, std::string_view key, double max_tokens,
                                 double refill_rate, int64_t now);

}  // namespace tarvel
