// POSIX: a file held through LockedFile by a second process (a fork of the
// test), which writes `bytes` into it and then waits until it is killed, as
// another copy of the program would be.
#pragma once

#ifndef _WIN32

#include "base/locked_file.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace fendrel::testing {

class HeldByChild {
 public:
  HeldByChild(const std::filesystem::path& path, const std::string& bytes) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      LockedFile held;
      const char answer =
          held.claim(path) == LockedFile::Claim::Taken && !held.write(bytes) ? 'y' : 'n';
      (void)!::write(ready[1], &answer, 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char answer = 'n';
    if (pid_ > 0 && ::read(ready[0], &answer, 1) == 1) holding_ = answer == 'y';
    ::close(ready[0]);
  }
  ~HeldByChild() { kill(); }
  HeldByChild(const HeldByChild&) = delete;
  HeldByChild& operator=(const HeldByChild&) = delete;

  // Whether the child took the file and wrote its bytes.
  bool holding() const { return holding_; }

  // Ends the child as a crash would: no chance to let go of anything.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool holding_ = false;
};

}  // namespace fendrel::testing

#endif
