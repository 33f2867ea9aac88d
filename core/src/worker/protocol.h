// What a worker speaks to executors and prefork children: the protocol
// version both sides must share, the capabilities a peer may announce, and
// the frame limits (frame_codec.h lays the frames out).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tarvel {

inline constexpr uint32_t kWorkerProtocolVersion = 1;

// Capabilities: durable steps, and leased (heartbeated) jobs.
inline constexpr std::string_view kCapSteps = "steps";
inline constexpr std::string_view kCapLease = "lease";

// The most bytes a header may take, its line feed included.
inline constexpr uint64_t kMaxHeaderBytes = 65536;
// The largest payload a frame may declare (64 MiB).
inline constexpr uint64_t kMaxPayloadBytes = 67108864;
// What a sender aims its headers at when it shortens a long text member:
// well under kMaxHeaderBytes, so the other members always fit beside it.
inline constexpr size_t kHeaderTextBudget = 60000;
static_assert(kHeaderTextBudget < kMaxHeaderBytes);

}  // namespace tarvel
