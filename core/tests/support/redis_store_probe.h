// The Redis form of the store probe.
#pragma once

#include <memory>

#include "support/store_probe.h"

namespace tarvel::testing {

std::unique_ptr<StoreProbe> make_redis_store_probe(const Storage& storage);

}  // namespace tarvel::testing
