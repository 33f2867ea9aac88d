// One prefork child: how it is spawned and greeted, and the two ways the
// pool ends one (waiting with a budget, killing).
//
// Command line: <interpreter> -m tarvel.prefork <app path>. The child's
// standard input and output are new pipes, its standard error is ours. Its
// environment is ours with TARVEL_CLAIM_OWNER set to the claim owner, or
// removed when there is none; it is built as an array and handed to
// posix_spawn, never set in this (threaded) process. Every pipe end we keep
// is close-on-exec, so no child inherits another child's pipes.
//
// Handshake: the child speaks first with a hello frame, within the
// handshake budget; we answer hello_ack (scheduler id "prefork", protocol
// version 1, capabilities ["lease"], or ["lease", "steps"] for a pool that
// relays steps) and only then compare protocol versions, so a child of
// another version learns ours before it is killed. A failed start kills the
// child and closes both pipes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "common/clock.h"
#include "common/time.h"
#include "worker/fd_stream.h"

namespace tarvel {

inline constexpr const char* kPreforkSchedulerId = "prefork";
inline constexpr const char* kPreforkModule = "tarvel.prefork";
inline constexpr const char* kClaimOwnerVariable = "TARVEL_CLAIM_OWNER";
inline constexpr std::chrono::milliseconds kChildWaitPoll{100};

// A started child process. `serial` tells spawns apart (a restart under
// the same child number gets a new one); `exit_status` is the wait status
// once the process was reaped.
struct ChildProcess {
  pid_t pid = -1;
  uint64_t serial = 0;
  std::optional<int> exit_status;
};

// The frame writer on a child's standard input; dropping it closes the pipe.
struct ChildWriter {
  explicit ChildWriter(UniqueFd pipe) : fd(std::move(pipe)), writer(fd.get()) {}
  UniqueFd fd;
  FdByteWriter writer;
};

// A child that completed its handshake.
struct PreforkChild {
  ChildProcess process;
  UniqueFd output;                      // the child's standard output
  std::unique_ptr<FdByteReader> reader;  // on `output`; keeps what was read past the hello
  UniqueFd input;                       // the child's standard input
  bool steps = false;
  bool lease = false;
};

struct ChildSpawnSettings {
  std::string interpreter;
  std::string app_path;
  std::optional<std::string> claim_owner;
  bool relays_steps = false;
  std::chrono::milliseconds handshake_timeout{30000};
};

// Spawns and greets a child; on failure returns the error text ("failed to
// spawn child: ...", "child handshake failed: ...", ...).
std::variant<PreforkChild, std::string> spawn_prefork_child(const ChildSpawnSettings& settings, uint64_t serial);

// Kills the child (SIGKILL) unless it was reaped already, and reaps it.
void kill_child(ChildProcess& process) noexcept;

// Whether the child still runs, by a non-blocking wait; records the status
// of a child that ended. A child that cannot be waited for counts as ended.
bool child_running(ChildProcess& process) noexcept;

// Waits for the child to end, polling every 100 ms, until `deadline` on
// `clock`: true once it has ended (its status recorded) or cannot be waited
// for, false while it still runs at the deadline.
bool wait_child_until(ChildProcess& process, const Clock& clock, Clock::TimePoint deadline) noexcept;


}  // namespace tarvel
