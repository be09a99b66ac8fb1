// Stands in for the new version in the swap tests: proves it was started and
// records how, into the file named by FENDREL_PROBE_OUT.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  const char* out = std::getenv("FENDREL_PROBE_OUT");
  if (out == nullptr) return 2;
  std::string report = "argc=" + std::to_string(argc) + "\n";
  report += "argv0=" + std::string(argv[0]) + "\n";
  report += std::string("session_leader=") + (getsid(0) == getpid() ? "yes" : "no") + "\n";
  sigset_t blocked;
  sigprocmask(SIG_BLOCK, nullptr, &blocked);
  report +=
      std::string("sigusr1_blocked=") + (sigismember(&blocked, SIGUSR1) ? "yes" : "no") + "\n";
  struct sigaction pipe_action {};
  sigaction(SIGPIPE, nullptr, &pipe_action);
  report +=
      std::string("sigpipe_ignored=") + (pipe_action.sa_handler == SIG_IGN ? "yes" : "no") + "\n";
  report += "fds=";
  if (DIR* dir = opendir("/proc/self/fd")) {
    const int own = dirfd(dir);
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == own) continue;
      report += std::string(entry->d_name) + ",";
    }
    closedir(dir);
  }
  report += "\n";
  for (const char* name : {"DESKTOP_STARTUP_ID", "XDG_ACTIVATION_TOKEN", "FENDREL_PROBE_KEEP"}) {
    const char* value = std::getenv(name);
    report += std::string(name) + "=" + (value ? value : "(unset)") + "\n";
  }
  // Written under another name and renamed, so the test never reads half of it.
  const std::string tmp = std::string(out) + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (f == nullptr) return 3;
  std::fputs(report.c_str(), f);
  std::fclose(f);
  return std::rename(tmp.c_str(), out) == 0 ? 0 : 4;
}
