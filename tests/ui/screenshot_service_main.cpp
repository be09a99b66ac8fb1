// Starts the rating service of the Shop music screenshots for a driver in
// another process (the Windows build's, under Wine), writes its address to
// ADDRESS_FILE once it answers, and serves until SIGTERM or SIGINT.
//
//   ui_screenshot_service ADDRESS_FILE
//
// The address file appears whole (written aside, then renamed), so a script
// that waits for it never reads half a line.
#include "tests/ui/screenshot_service.h"

#include <pthread.h>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s ADDRESS_FILE\n", argv[0]);
    return 2;
  }
  // Blocked before the service's threads start, so that they inherit the
  // mask and the signal waits for sigwait below.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  fendrel::testing::ScreenshotService service;
  const fs::path file = argv[1];
  const fs::path aside = file.string() + ".part";
  {
    std::ofstream out(aside, std::ios::trunc);
    out << service.base() << '\n';
    if (!out.flush()) {
      std::fprintf(stderr, "could not write %s\n", aside.c_str());
      return 1;
    }
  }
  fs::rename(aside, file);
  std::printf("serving %s\n", service.base().c_str());
  std::fflush(stdout);

  int signal = 0;
  sigwait(&stop, &signal);
  return 0;
}
