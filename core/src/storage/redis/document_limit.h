// The largest document the server takes, and the check every writer of a
// large document makes before it writes.
//
// The server refuses any single argument longer than its proto-max-bulk-len
// (512 MB unless configured): it answers a protocol error and drops the
// connection, after the client has sent the whole argument. A job document
// carries its payload and result, and bytes are stored as a JSON array of
// numbers (about four bytes per byte), so a large payload or result can pass
// that bound. The writers of job documents (enqueue, completion) and
// dead-letter entries therefore compare each document with the limit first
// and refuse it at once, before any command is sent; nothing is written.
//
// The limit is read with CONFIG GET when a store is opened. A server that
// does not answer CONFIG (the command renamed or denied) or answers
// something that is not a decimal count gets the default. A limit raised
// on the server after the store was opened is not seen until the store is
// opened again (documents between the two are refused); one lowered is the
// server's refusal as before (QueueError Redis).
#pragma once

#include <cstdint>
#include <string_view>

#include "common/error.h"
#include "storage/redis/connection.h"

namespace tarvel {

// The server's default proto-max-bulk-len.
inline constexpr int64_t kRedisDefaultDocumentLimit = int64_t{512} << 20;

// The server's proto-max-bulk-len, read on `conn` (one exchange), or
// kRedisDefaultDocumentLimit when the server does not tell it. Throws only
// when the exchange itself fails.
int64_t redis_read_document_limit(RedisConnection& conn);

// The refusal of a document over the limit: QueueError Serialization,
// "{what} is {size} bytes, over the Redis server's limit of {limit} bytes
// (proto-max-bulk-len)". Serialization, so no caller tries the write again.
QueueError redis_document_too_large(std::string_view what, uint64_t size, int64_t limit);

// Throws redis_document_too_large when `document` is longer than `limit`.
void redis_check_document_size(std::string_view what, std::string_view document, int64_t limit);

}  // namespace tarvel
