// Child processes for the tests of what must hold across a fork: a child
// running one body, and several processes doing one thing at the same
// moment (opening and migrating a fresh file or schema, racing on a store).
//
// A child leaves with _exit: nothing of the parent's (its atexit handlers,
// its static objects, its open test framework) runs in the child.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <functional>
#include <vector>

namespace tarvel::testing {

// Forks a child that runs `body` and exits with the code it returns, or
// with 1 when it throws (after printing the error). Returns the child's
// pid, or -1 when it could not be forked. Only the parent returns.
inline pid_t fork_child(const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  int code = 1;
  try {
    code = body();
  } catch (const std::exception& e) {
    fprintf(stderr, "child: %s\n", e.what());
  } catch (...) {
    fprintf(stderr, "child: unknown exception\n");
  }
  _exit(code);
}

// Waits for a child of fork_child: its exit code, or -1 when there is no
// such child or it did not exit by itself (a signal ended it).
inline int wait_child(pid_t pid) {
  if (pid < 0) return -1;
  int status = 0;
  pid_t got;
  do {
    got = waitpid(pid, &status, 0);
  } while (got < 0 && errno == EINTR);
  if (got != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Runs `body` in a child process and waits: the child's exit code, as
// wait_child answers it.
inline int run_in_child(const std::function<int()>& body) {
  return wait_child(fork_child(body));
}

// Forks `count` children that each run `body(index)`, index 0 to count - 1,
// and exit: 0 when it returns, 1 when it throws (the child prints its index
// and the error first). The children block on one pipe until all are
// forked, then start together. Returns how many children failed, a child
// that could not be forked or reaped counting as failed. Call it from a
// test's own thread.
inline int failed_processes_run_at_once(int count, const std::function<void(int)>& body) {
  int go[2];
  if (pipe(go) != 0) return count;
  std::vector<pid_t> children;
  for (int i = 0; i < count; ++i) {
    const pid_t pid = fork_child([&] {
      close(go[1]);
      char byte;
      (void)!read(go[0], &byte, 1);  // start together
      try {
        body(i);
      } catch (const std::exception& e) {
        fprintf(stderr, "child %d: %s\n", i, e.what());
        return 1;
      }
      return 0;
    });
    if (pid < 0) break;
    children.push_back(pid);
  }
  close(go[0]);
  close(go[1]);  // releases every child at once
  int failed = count - static_cast<int>(children.size());
  for (pid_t pid : children) {
    if (wait_child(pid) != 0) ++failed;
  }
  return failed;
}

// The same, for children that all do the same thing.
inline int failed_processes_run_at_once(int count, const std::function<void()>& body) {
  return failed_processes_run_at_once(count, std::function<void(int)>([&](int) { body(); }));
}

// As above, but each child first runs `prepare` (open its handles, say) and
// the bodies it returns start together only once every child has prepared,
// so the bodies race from their first statement. A child whose `prepare`
// throws still passes the gate, runs nothing and counts as failed.
inline int failed_processes_run_when_ready(int count, const std::function<std::function<void()>()>& prepare) {
  int go[2];
  int ready[2];
  if (pipe(go) != 0) return count;
  if (pipe(ready) != 0) {
    close(go[0]);
    close(go[1]);
    return count;
  }
  std::vector<pid_t> children;
  for (int i = 0; i < count; ++i) {
    const pid_t pid = fork_child([&] {
      close(go[1]);
      close(ready[0]);
      int code = 0;
      std::function<void()> body;
      try {
        body = prepare();
      } catch (const std::exception& e) {
        fprintf(stderr, "child %d (prepare): %s\n", i, e.what());
        code = 1;
      }
      close(ready[1]);  // this child is ready
      char byte;
      (void)!read(go[0], &byte, 1);  // start together
      if (code == 0) {
        try {
          body();
        } catch (const std::exception& e) {
          fprintf(stderr, "child %d: %s\n", i, e.what());
          code = 1;
        }
      }
      return code;
    });
    if (pid < 0) break;
    children.push_back(pid);
  }
  close(go[0]);
  close(ready[1]);
  // End of file once every child closed its end: all prepared (or gone).
  char byte;
  for (ssize_t n = 1; n > 0 || (n < 0 && errno == EINTR);) n = read(ready[0], &byte, 1);
  close(ready[0]);
  close(go[1]);  // releases every child at once
  int failed = count - static_cast<int>(children.size());
  for (pid_t pid : children) {
    if (wait_child(pid) != 0) ++failed;
  }
  return failed;
}

}  // namespace tarvel::testing
