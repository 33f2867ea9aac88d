/*
 * Starts one prefork child with posix_spawnp over two close-on-exec pipes, greets it, and later
 * polls or ends it through waitpid. spawn_prefork_child makes both pipes, starts the process with
 * its standard input and output duplicated onto the child's ends, and closes those ends here. It
 * then reads the first executor frame under the handshake deadline and answers with hello_ack
 * before checking the version. Every failure after the start goes through kill_child, which sends
 * SIGKILL and reaps. kill_child, child_running and wait_child_until share one rule: a recorded
 * exit_status or a non-positive pid means there is nothing left to wait for.
 */
#include "worker/prefork/child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "worker/frame_codec.h"
#include "worker/protocol.h"

#ifdef __APPLE__
#include <crt_externs.h>
// On macOS the process environment is reached through _NSGetEnviron; either way the result is the
// null-terminated array that child_environment walks.
#define TARVEL_ENVIRON (*_NSGetEnviron())
#else
extern char** environ;
#define TARVEL_ENVIRON environ
#endif

namespace tarvel {

namespace {

// Both ends close-on-exec.
bool make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
#if defined(__linux__)
  // pipe2 sets close-on-exec in the same call that creates the pipe, so no other thread's spawn
  // can inherit these ends in between.
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
#else
  // Elsewhere the flag is set by two fcntl calls after the pipe exists.
  if (::pipe(fds) != 0) return false;
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#endif
  // Ownership passes to the UniqueFds only after the pipe was made, so a failed call leaves both
  // out-parameters untouched.
  read_end = UniqueFd(fds[0]);
  write_end = UniqueFd(fds[1]);
  return true;
}

// Ours, with the claim owner set or removed.
std::vector<std::string> child_environment(const std::optional<std::string>& claim_owner) {
  // Inherited entries are dropped by a match on the full "NAME=" prefix, so a longer name is kept:
  // TARVEL_CLAIM_OWNER_X=1 survives, while TARVEL_CLAIM_OWNER=a is removed.
  const std::string prefix = std::string(kClaimOwnerVariable) + "=";
  std::vector<std::string> env;
  for (char** e = TARVEL_ENVIRON; e && *e; ++e) {
    std::string_view entry(*e);
    if (entry.substr(0, prefix.size()) == prefix) continue;
    env.emplace_back(entry);
  }
  // Appended after every inherited copy was filtered out, so the child sees at most one claim
  // owner entry.
  if (claim_owner) env.push_back(prefix + *claim_owner);
  return env;
}

// RAII holders, so the spawn file actions and attributes are destroyed on every return path of
// start_process.
struct SpawnFileActions {
  posix_spawn_file_actions_t actions;
  SpawnFileActions() { posix_spawn_file_actions_init(&actions); }
  ~SpawnFileActions() { posix_spawn_file_actions_destroy(&actions); }
};

struct SpawnAttributes {
  posix_spawnattr_t attr;
  SpawnAttributes() { posix_spawnattr_init(&attr); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attr); }
};

// Starts the process; returns its pid or sets `error`.
pid_t start_process(const ChildSpawnSettings& s, int child_stdin, int child_stdout, int& error) {
  SpawnFileActions files;
  // The dup2 actions run in the child before exec and place the pipe ends on descriptors 0 and 1;
  // the duplicates lack close-on-exec, while the originals keep it and vanish at exec.
  posix_spawn_file_actions_adddup2(&files.actions, child_stdin, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&files.actions, child_stdout, STDOUT_FILENO);
  SpawnAttributes attrs;
  // SETSIGMASK with an empty set starts the child with no blocked signals, whatever mask the
  // spawning thread has.
  short flags = POSIX_SPAWN_SETSIGMASK;
#ifdef __APPLE__
  // Only what the file actions name survives the exec.
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attrs.attr, &none);
  posix_spawnattr_setflags(&attrs.attr, flags);

  // argv and envp only point into args and env, so both vectors must outlive the posix_spawnp call
  // below.
  std::vector<std::string> args = {s.interpreter, "-m", kPreforkModule, s.app_path};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = child_environment(s.claim_owner);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawnp looks the interpreter up on PATH and returns an error number instead of setting
  // errno, which is why the caller formats `error` rather than errno.
  error = posix_spawnp(&pid, s.interpreter.c_str(), &files.actions, &attrs.attr, argv.data(), envp.data());
  return error == 0 ? pid : -1;
}

// The acknowledgement always offers lease, and offers steps only when this pool relays steps.
SchedulerMessage hello_ack(bool relays_steps) {
  SchedulerMessage::HelloAck ack;
  ack.scheduler_id = kPreforkSchedulerId;
  ack.protocol_version = kWorkerProtocolVersion;
  ack.capabilities.emplace_back(kCapLease);
  if (relays_steps) ack.capabilities.emplace_back(kCapSteps);
  return SchedulerMessage{std::move(ack)};
}

bool offers(const std::vector<std::string>& capabilities, std::string_view cap) {
  for (const std::string& c : capabilities) {
    if (c == cap) return true;
  }
  return false;
}

}  // namespace

// Both pipes must exist before the spawn; when one make_pipe fails, errno still holds its cause
// for the message, and any pipe already made is closed as its UniqueFds leave scope.
std::variant<PreforkChild, std::string> spawn_prefork_child(const ChildSpawnSettings& settings, uint64_t serial) {
  UniqueFd in_read, in_write, out_read, out_write;
  if (!make_pipe(in_read, in_write) || !make_pipe(out_read, out_write)) {
    return fmt::format("failed to spawn child: {}", std::strerror(errno));
  }
  int error = 0;
  const pid_t pid = start_process(settings, in_read.get(), out_write.get(), error);
  if (pid < 0) return fmt::format("failed to spawn child: {}", std::strerror(error));
  // The child's ends now live in the child only.
  in_read.reset();
  out_write.reset();

  PreforkChild child;
  child.process.pid = pid;
  child.process.serial = serial;
  child.output = std::move(out_read);
  child.input = std::move(in_write);
  // Held by pointer, so its address stays fixed when PreforkChild is moved out to the caller.
  child.reader = std::make_unique<FdByteReader>(child.output.get());

  // Every failure after the spawn comes through here, so no started process is left unreaped.
  auto fail = [&](std::string text) -> std::variant<PreforkChild, std::string> {
    kill_child(child.process);
    return text;  // `child` closes both pipes
  };

  // The deadline bounds only the hello read and is cleared right after, so it does not carry over
  // to later reads on this reader.
  child.reader->set_deadline(std::chrono::steady_clock::now() + settings.handshake_timeout);
  ProtocolResult<ExecutorFrame> first = read_executor_frame(*child.reader);
  child.reader->set_deadline(std::nullopt);
  if (!first) {
    ProtocolError e = first.error();
    // Only a time-out is rewritten, so that it names the handshake budget; every other error
    // passes through as read.
    if (e.kind == ProtocolError::Kind::Io && e.io.kind == IoError::Kind::TimedOut) {
      e = ProtocolError::io_error(
          IoError{IoError::Kind::TimedOut, "no hello within " + short_duration_text(settings.handshake_timeout)});
    }
    return fail("child handshake failed: " + fmt_protocol_error(e));
  }
  const auto* hello = std::get_if<ExecutorMessage::Hello>(&first.value().message.value);
  // Any other first frame gets no acknowledgement at all, and the child is killed.
  if (!hello) return fail("child sent a non-hello frame before the handshake completed");

  FdByteWriter ack_writer(child.input.get());
  // A WriteResult converts to true only when it holds an error; a child that cannot receive the
  // ack is killed.
  if (WriteResult w = write_scheduler_frame(ack_writer, hello_ack(settings.relays_steps))) {
    return fail("failed to acknowledge child handshake: " + fmt_protocol_error(*w));
  }
  if (hello->protocol_version != kWorkerProtocolVersion) {
    return fail(fmt::format(
        "child speaks worker protocol {}, we speak {} (child is {} {}; check TARVEL_PYTHON points at the same "
        "install)",
        hello->protocol_version, kWorkerProtocolVersion, hello->sdk, hello->version));
  }
  // Capabilities come from the child's own hello and are compared as exact strings, regardless of
  // what the ack offered.
  child.steps = offers(hello->capabilities, kCapSteps);
  child.lease = offers(hello->capabilities, kCapLease);
  return child;
}

namespace {

// Waits for the process without limit; records the status (a failed wait
// records a status of -1: nobody can reap it any more).
void reap(ChildProcess& process) noexcept {
  // Blocks with no WNOHANG; EINTR retries, and any other outcome records -1.
  int status = 0;
  for (;;) {
    const pid_t got = ::waitpid(process.pid, &status, 0);
    if (got == process.pid) {
      process.exit_status = status;
      return;
    }
    if (got < 0 && errno == EINTR) continue;
    process.exit_status = -1;
    return;
  }
}

}  // namespace

void kill_child(ChildProcess& process) noexcept {
  // A recorded status means the pid was already reaped and may now name another process, and kill
  // on a pid of 0 or -1 would reach whole groups of processes, so both cases send no signal.
  if (process.exit_status || process.pid <= 0) return;
  ::kill(process.pid, SIGKILL);
  reap(process);
}

// With WNOHANG, 0 means still running; the child's pid means it ended, and its status is recorded;
// an error records -1, so every later call returns false at once.
bool child_running(ChildProcess& process) noexcept {
  if (process.exit_status || process.pid <= 0) return false;
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(process.pid, &status, WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got == 0) return true;
  process.exit_status = got == process.pid ? status : -1;
  return false;
}

// Polls instead of blocking in waitpid, so the deadline is kept on the given clock. Each wait
// lasts at most kChildWaitPoll and never runs past the deadline: with 250 ms left, the waits are
// 100, 100 and then 50 ms.
bool wait_child_until(ChildProcess& process, const Clock& clock, Clock::TimePoint deadline) noexcept {
  if (process.exit_status || process.pid <= 0) return true;
  Notify unused;  // the polls are waits on the clock alone
  for (;;) {
    int status = 0;
    const pid_t got = ::waitpid(process.pid, &status, WNOHANG);
    if (got == process.pid) {
      process.exit_status = status;
      return true;
    }
    if (got < 0) {
      if (errno == EINTR) continue;
      process.exit_status = -1;  // nobody can reap it any more
      return true;
    }
    const Clock::TimePoint now = clock.monotonic_now();
    // Checked only after a waitpid, so a child that has ended is still recorded even when the
    // deadline had passed on entry.
    if (now >= deadline) return false;
    clock.wait_until(unused, deadline - now > kChildWaitPoll ? now + kChildWaitPoll : deadline);
  }
}

}  // namespace tarvel
