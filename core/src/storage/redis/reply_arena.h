// Reply trees built in an arena instead of one allocation per element.
//
// The Redis client builds each reply it reads as a tree of its reply
// records: by default one allocation for every record, every text and every
// element list, all freed again once the reply is used. A read of ten
// thousand hashes is then some six hundred thousand allocations and as many
// frees. A connection whose reader uses the arena's builders
// (redis_use_reply_arena) gets the same records, laid out the same way, in
// blocks that the connection keeps from one reply to the next.
//
// Invariant: the reader builds one reply at a time, and a reply is used and
// done with (reset()) before the next one is read; reset() empties the
// arena for it. A reply the reader abandons (a protocol error, a
// connection closed mid-reply) stays in the arena until the next reset or
// until the arena goes away: the builders' free function does nothing.
//
// Thread safety: an arena belongs to one connection, on one thread.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

struct redisContext;

namespace tarvel {

class RedisReplyArena {
 public:
  RedisReplyArena() = default;
  RedisReplyArena(const RedisReplyArena&) = delete;
  RedisReplyArena& operator=(const RedisReplyArena&) = delete;

  // `size` bytes, zeroed, aligned for any record of the client; throws
  // std::bad_alloc.
  void* allocate(size_t size);
  // The same, not zeroed: for texts the caller fills.
  void* allocate_uninitialized(size_t size);
  // Empties the arena, keeping its first blocks for the next reply.
  void reset() noexcept;

 private:
  struct Block {
    std::unique_ptr<std::byte[]> bytes;
    size_t size = 0;
  };
  std::vector<Block> blocks_;  // of kBlockSize each
  std::vector<Block> large_;   // one allocation each, freed at reset()
  size_t current_ = 0;         // the block being filled
  size_t used_ = 0;            // bytes of it taken
};

// Makes the connection's reader build its replies in `arena` (which must
// outlive the context). False when this client's reader cannot (another
// version of the client): its replies then stay its own allocations.
bool redis_use_reply_arena(redisContext* ctx, RedisReplyArena* arena) noexcept;

}  // namespace tarvel
