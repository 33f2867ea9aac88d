// A stand-in for the prefork child, started by the prefork tests as the
// pool's interpreter: `script_child -m tarvel.prefork <behaviour>`.
//
// The behaviour (the last argument) is a comma-separated list:
//   ok               a well-behaved child (the default)
//   steps            also offers the "steps" capability
//   version2=<file>  says protocol version 2; a forked copy reads the
//                    answer and writes "<pid> <answer header>" to <file>
//   nonhello         sends a heartbeat first
//   exit-early       exits before saying anything
//   silent           says nothing, waits
//   ignore-shutdown  ignores shutdown frames and the end of its input
//   limit=<dir>/<n>  only the first n spawns (counted by files in <dir>)
//                    start; later ones exit before the hello
// Each job's payload is a command; every result starts with the pid:
//   pid              success "<pid>"
//   sleep:<ms>       sleeps, then success "<pid>"
//   exit             exits without answering
//   malformed        writes a line that is no frame, then goes on reading
//   stale            success under a lease no scheduler gave
//   lease            success "<pid> <lease or <none>>"
//   env              success "<pid> <TARVEL_CLAIM_OWNER or <absent>>"
//   step:<key>       commits step <key> of its job; success "<pid> <ack header>"
//   step-other:<key> commits step <key> of job "other-job"; same answer
//   frames           success "<pid> <frame types since the last job>|<job_steps payload>"
//   log              a task-log line with extra bytes and progress 42, then success
//   cancel-wait      waits for a cancel frame, then cancelled
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "worker/fd_stream.h"
#include "worker/frame_codec.h"

using namespace tarvel;

namespace {

FdByteReader in(STDIN_FILENO);
FdByteWriter out(STDOUT_FILENO);
bool ignore_shutdown = false;
std::vector<std::string> seen;  // frame types since the last job
std::string steps_payload;

[[noreturn]] void hang() {
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(60));
}

void send(const ExecutorMessage& m, std::string_view payload = {}) {
  if (write_executor_frame(out, m, {reinterpret_cast<const uint8_t*>(payload.data()), payload.size()})) _exit(5);
}

void send_hello(uint32_t version, bool steps) {
  ExecutorMessage::Hello h;
  h.executor_id = "script";
  h.sdk = "python";
  h.version = "2.0.0";
  h.tasks = {"t"};
  h.slots = 1;
  h.protocol_version = version;
  h.capabilities = {"lease"};
  if (steps) h.capabilities.push_back("steps");
  send(ExecutorMessage{h});
}

// The next frame; ends the process at the end of input or a shutdown.
SchedulerFrame next_frame() {
  for (;;) {
    ProtocolResult<SchedulerFrame> f = read_scheduler_frame(in);
    if (!f || std::holds_alternative<SchedulerMessage::Shutdown>(f.value().message.value)) {
      if (ignore_shutdown) hang();
      _exit(0);
    }
    SchedulerFrame frame = std::move(f.value());
    seen.emplace_back(scheduler_message_type(frame.message));
    if (std::holds_alternative<SchedulerMessage::JobSteps>(frame.message.value)) {
      steps_payload.assign(frame.payload.begin(), frame.payload.end());
    }
    return frame;
  }
}

void succeed(const SchedulerMessage::Job& job, const std::string& result, std::optional<std::string> lease) {
  ExecutorMessage::Success s;
  s.job_id = job.id;
  s.result_len = result.size();
  s.task_name = job.task_name;
  s.wall_time_ns = 1;
  s.lease = std::move(lease);
  send(ExecutorMessage{s}, result);
}

std::string commit_step(const SchedulerMessage::Job& job, const std::string& job_id, const std::string& key) {
  ExecutorMessage::StepCommit c;
  c.job_id = job_id;
  c.seq = 0;
  c.step_key = key;
  c.payload_len = 3;
  c.lease = job.lease;
  send(ExecutorMessage{c}, "abc");
  for (;;) {
    SchedulerFrame f = next_frame();
    if (std::holds_alternative<SchedulerMessage::StepAck>(f.message.value)) return encode_scheduler_header(f.message);
  }
}

void run_job(const SchedulerMessage::Job& job, const std::string& command) {
  const std::string pid = std::to_string(::getpid());
  const size_t colon = command.find(':');
  const std::string verb = command.substr(0, colon);
  const std::string arg = colon == std::string::npos ? "" : command.substr(colon + 1);
  if (verb == "sleep") {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoll(arg.c_str())));
  } else if (verb == "exit") {
    _exit(3);
  } else if (verb == "malformed") {
    const std::string_view junk = "this is not a frame\n";
    (void)!::write(STDOUT_FILENO, junk.data(), junk.size());
    return;
  } else if (verb == "stale") {
    succeed(job, pid, std::string("stale-lease"));
    return;
  } else if (verb == "lease") {
    succeed(job, pid + " " + job.lease.value_or("<none>"), job.lease);
    return;
  } else if (verb == "env") {
    const char* owner = std::getenv("TARVEL_CLAIM_OWNER");
    succeed(job, pid + " " + (owner ? owner : "<absent>"), job.lease);
    return;
  } else if (verb == "step" || verb == "step-other") {
    succeed(job, pid + " " + commit_step(job, verb == "step" ? job.id : "other-job", arg), job.lease);
    return;
  } else if (verb == "frames") {
    std::string types;
    for (const std::string& t : seen) types += (types.empty() ? "" : ",") + t;
    succeed(job, pid + " " + types + "|" + steps_payload, job.lease);
    return;
  } else if (verb == "log") {
    ExecutorMessage::TaskLog l{job.id, job.task_name, "INFO", "hello", 3, job.lease};
    send(ExecutorMessage{l}, "x\xFFy");
    send(ExecutorMessage{ExecutorMessage::Progress{job.id, 42, job.lease}});
  } else if (verb == "cancel-wait") {
    for (;;) {
      SchedulerFrame f = next_frame();
      if (auto* c = std::get_if<SchedulerMessage::Cancel>(&f.message.value); c && c->job_id == job.id) break;
    }
    send(ExecutorMessage{ExecutorMessage::Cancelled{job.id, job.task_name, 1, job.lease}});
    return;
  }
  succeed(job, pid, job.lease);
}

// The spawn number of this child among those counted in `dir`.
int spawn_index(const std::string& dir) {
  for (int i = 0;; ++i) {
    const std::string path = dir + "/spawn." + std::to_string(i);
    const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
    if (fd >= 0) {
      ::close(fd);
      return i;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::string behaviour = argc > 1 ? argv[argc - 1] : "ok";
  uint32_t version = 1;
  bool steps = false;
  std::string version2_marker;
  size_t start = 0;
  while (start <= behaviour.size()) {
    size_t end = behaviour.find(',', start);
    if (end == std::string::npos) end = behaviour.size();
    const std::string token = behaviour.substr(start, end - start);
    const std::string name = token.substr(0, token.find('='));
    const std::string value = token.find('=') == std::string::npos ? "" : token.substr(token.find('=') + 1);
    if (name == "steps") steps = true;
    if (name == "ignore-shutdown") ignore_shutdown = true;
    if (name == "exit-early") return 0;
    if (name == "silent") hang();
    if (name == "version2") {
      version = 2;
      version2_marker = value;
    }
    if (name == "nonhello") {
      send(ExecutorMessage{ExecutorMessage::Heartbeat{1}});
      hang();
    }
    if (name == "limit") {
      const size_t slash = value.rfind('/');
      if (spawn_index(value.substr(0, slash)) >= std::atoi(value.c_str() + slash + 1)) return 0;
    }
    start = end + 1;
  }
  if (version != 1) {
    // The pool kills this process right after its answer; a copy forked
    // before the hello keeps the input open and reports what arrived.
    const pid_t killed = ::getpid();
    if (::fork() == 0) {
      ::close(STDOUT_FILENO);
      SchedulerFrame ack = next_frame();
      const std::string tmp = version2_marker + ".tmp";
      std::ofstream(tmp) << killed << " " << encode_scheduler_header(ack.message);
      ::rename(tmp.c_str(), version2_marker.c_str());
      _exit(0);
    }
    send_hello(version, steps);
    hang();
  }
  send_hello(version, steps);
  next_frame();  // the hello_ack
  seen.clear();
  for (;;) {
    SchedulerFrame f = next_frame();
    if (auto* job = std::get_if<SchedulerMessage::Job>(&f.message.value)) {
      const SchedulerMessage::Job copy = *job;
      run_job(copy, std::string(f.payload.begin(), f.payload.end()));
      seen.clear();
      steps_payload.clear();
    }
  }
}
