/*
 * Takes one token from a shared rate-limit bucket on Redis. The refill and the take happen inside
 * one script call, so concurrent callers cannot interleave. Numeric arguments are sent as text,
 * and the answer is true only when the script returns integer 1.
 */
#include "storage/redis_ops/rate_limits.h"

#include "common/number_text.h"
#include "storage/redis/scripts.h"

namespace tarvel {

bool redis_take_rate_limit_token(const RedisStore& store, std::string_view key, double max_tokens,
                                 double refill_rate, int64_t now) {
  const std::string bucket = store.keys().rate_limit(key);
  const std::string at = i64_to_string(now);
  const std::string capacity = f64_to_string(max_tokens);
  const std::string rate = f64_to_string(refill_rate);
  RedisConnection conn = open_redis_connection(store);
  // The bucket key is also passed as an argument, alongside the instant, capacity and refill rate,
  // in that order.
  return run_script(conn, redis_take_token_script(), {bucket}, {at, capacity, rate, key}).integer() == 1;
}

}  // namespace tarvel
