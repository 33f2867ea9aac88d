#include "storage/redis/reply_arena.h"

#include <hiredis/hiredis.h>

#include <cstring>
#include <new>

namespace tarvel {

namespace {

constexpr size_t kBlockSize = 64 * 1024;
// Blocks kept across reset(): a connection keeps at most this much from
// its largest reply.
constexpr size_t kKeptBlocks = 4;
constexpr size_t kAlign = alignof(std::max_align_t);

static_assert(kBlockSize % kAlign == 0);

}  // namespace

void* RedisReplyArena::allocate(size_t size) {
  void* at = allocate_uninitialized(size);
  std::memset(at, 0, size);
  return at;
}

void* RedisReplyArena::allocate_uninitialized(size_t size) {
  size = (size + kAlign - 1) / kAlign * kAlign;
  // Each block's bytes are had before the block is listed: an allocation
  // that throws leaves the arena as it was.
  if (size > kBlockSize / 4) {
    auto bytes = std::make_unique_for_overwrite<std::byte[]>(size);
    Block& block = large_.emplace_back();
    block.bytes = std::move(bytes);
    block.size = size;
    return block.bytes.get();
  }
  if (blocks_.empty() || used_ + size > kBlockSize) {
    const size_t next = blocks_.empty() ? 0 : current_ + 1;
    if (next == blocks_.size()) {
      auto bytes = std::make_unique_for_overwrite<std::byte[]>(kBlockSize);
      Block& block = blocks_.emplace_back();
      block.bytes = std::move(bytes);
      block.size = kBlockSize;
    }
    current_ = next;
    used_ = 0;
  }
  std::byte* at = blocks_[current_].bytes.get() + used_;
  used_ += size;
  return at;
}

void RedisReplyArena::reset() noexcept {
  large_.clear();
  if (blocks_.size() > kKeptBlocks) blocks_.resize(kKeptBlocks);
  current_ = 0;
  used_ = 0;
}

#if defined(HIREDIS_MAJOR) && HIREDIS_MAJOR == 0

namespace {

// The client's own builders, with the arena's memory: the same records,
// linked into their parent's element list the same way.
redisReply* new_record(const redisReadTask* task, int type) {
  auto* arena = static_cast<RedisReplyArena*>(task->privdata);
  auto* r = static_cast<redisReply*>(arena->allocate(sizeof(redisReply)));
  r->type = type;
  if (task->parent != nullptr) {
    auto* parent = static_cast<redisReply*>(task->parent->obj);
    parent->element[task->idx] = r;
  }
  return r;
}

// No exception may cross into the client: a failed allocation is the null
// record the client reads as out of memory.
template <typename Build>
void* built(Build&& build) noexcept {
  try {
    return build();
  } catch (...) {
    return nullptr;
  }
}

void* create_string(const redisReadTask* task, char* str, size_t len) {
  return built([&] {
    auto* arena = static_cast<RedisReplyArena*>(task->privdata);
    auto* text = static_cast<char*>(arena->allocate_uninitialized(len + 1));
    std::memcpy(text, str, len);
    text[len] = '\0';
    redisReply* r = new_record(task, task->type);
    r->str = text;
    r->len = len;
    return r;
  });
}

void* create_array(const redisReadTask* task, int elements) {
  return built([&] {
    auto* arena = static_cast<RedisReplyArena*>(task->privdata);
    redisReply** items = nullptr;
    if (elements > 0) {
      items = static_cast<redisReply**>(arena->allocate(sizeof(redisReply*) * static_cast<size_t>(elements)));
    }
    redisReply* r = new_record(task, REDIS_REPLY_ARRAY);
    r->elements = static_cast<size_t>(elements);
    r->element = items;
    return r;
  });
}

void* create_integer(const redisReadTask* task, long long value) {
  return built([&] {
    redisReply* r = new_record(task, REDIS_REPLY_INTEGER);
    r->integer = value;
    return r;
  });
}

void* create_nil(const redisReadTask* task) {
  return built([&] { return new_record(task, REDIS_REPLY_NIL); });
}

void free_nothing(void*) {}

redisReplyObjectFunctions g_arena_builders = {
    create_string, create_array, create_integer, create_nil, free_nothing,
};

}  // namespace

bool redis_use_reply_arena(redisContext* ctx, RedisReplyArena* arena) noexcept {
  redisReader* reader = ctx->reader;
  // Only between replies: a reader holding part of one keeps its builders.
  if (reader == nullptr || reader->ridx != -1 || reader->reply != nullptr) return false;
  reader->fn = &g_arena_builders;
  reader->privdata = arena;
  return true;
}

#else

bool redis_use_reply_arena(redisContext*, RedisReplyArena*) noexcept {
  return false;
}

#endif

}  // namespace tarvel
