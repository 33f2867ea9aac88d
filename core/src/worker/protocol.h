// What a worker speaks to executors and prefork children: the protocol
// version both sides must share, and the capabilities a peer may announce.
#pragma once

#include <cstdint>
#include <string_view>

namespace tarvel {

inline constexpr int32_t kWorkerProtocolVersion = 1;

// Capabilities: durable steps, and leased (heartbeated) jobs.
inline constexpr std::string_view kCapSteps = "steps";
inline constexpr std::string_view kCapLease = "lease";

}  // namespace tarvel
