// The Redis store's implementation of the operation families
// (storage/ops/families.h).
#pragma once

#include "storage/ops/families.h"
#include "storage/redis/store.h"

namespace tarvel {

StorageFamilies redis_families(const RedisStore& store);

}  // namespace tarvel
