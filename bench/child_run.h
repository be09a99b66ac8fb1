// Runs this bench's own executable again as a child process and measures it:
// its peak resident memory is its own (ru_maxrss of the child alone), which is
// why the memory benches run each case in a child while their loopback hosts
// stay in the parent.
#pragma once

#include <string>
#include <vector>

namespace fendrel::bench {

struct ChildRun {
  long peak_kib = 0;   // peak resident memory of the child, KiB
  double seconds = 0;  // wall time from start to exit
  int status = -1;     // exit status; -1 when it could not start or did not exit
};

// Starts /proc/self/exe with `args` (argv[0] is the executable) and waits for it.
ChildRun run_self(const std::vector<std::string>& args);

}  // namespace fendrel::bench
