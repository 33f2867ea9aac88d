// Several processes doing one thing at the same moment, for the tests of what
// must hold when separate processes race on one store (opening and migrating
// a fresh file or schema).
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <functional>
#include <vector>

namespace tarvel::testing {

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
    const pid_t pid = fork();
    if (pid < 0) break;
    if (pid == 0) {
      close(go[1]);
      char byte;
      (void)!read(go[0], &byte, 1);  // start together
      int code = 0;
      try {
        body(i);
      } catch (const std::exception& e) {
        fprintf(stderr, "child %d: %s\n", i, e.what());
        code = 1;
      }
      _exit(code);
    }
    children.push_back(pid);
  }
  close(go[0]);
  close(go[1]);  // releases every child at once
  int failed = count - static_cast<int>(children.size());
  for (pid_t pid : children) {
    int status = 0;
    const bool ok = waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!ok) ++failed;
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
inline int failed_processes_run_when_ready(int count,
                                           const std::function<std::function<void()>()>& prepare) {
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
    const pid_t pid = fork();
    if (pid < 0) break;
    if (pid == 0) {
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
      _exit(code);
    }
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
    int status = 0;
    const bool ok = waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!ok) ++failed;
  }
  return failed;
}

}  // namespace tarvel::testing
