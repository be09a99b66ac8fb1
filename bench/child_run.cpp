/*
 * Spawns the running executable again with the given arguments, waits for it and reports its wall
 * time, peak memory and exit status; a failed spawn or wait gives the default ChildRun, with
 * status -1.
 */
#include "bench/child_run.h"

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>

extern char** environ;

namespace fendrel::bench {

ChildRun run_self(const std::vector<std::string>& args) {
  std::string self = std::filesystem::canonical("/proc/self/exe").string();
  // argv needs writable char pointers, so they point into this copy, which must outlive the spawn
  // call.
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  argv.push_back(self.data());
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);

  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (const int err = posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), environ)) {
    std::fprintf(stderr, "posix_spawn: %s\n", std::strerror(err));
    return {};
  }
  int status = 0;
  rusage usage{};
  // A signal can interrupt the wait; only other errors end it.
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) {
      std::perror("wait4");
      return {};
    }
  }
  ChildRun run;
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.peak_kib = usage.ru_maxrss;
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

}  // namespace fendrel::bench
