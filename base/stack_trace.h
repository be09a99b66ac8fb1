// Stack traces for the ERROR and CRITICAL records of the log.
//
// Where the C++ runtime allows it (libstdc++ on Linux), every throw records the
// stack it was thrown from, per thread, so that a worker that catches an error
// at its top can log where the error arose rather than where it was caught.
// Otherwise, and for an error this thread did not throw, the trace is the
// stack of the caller. Frames carry function names, and file and line where
// the executable has debug information. Nothing here throws.
#pragma once

#include <exception>
#include <string>

namespace fendrel::log {

// Lines "Stack (where it was thrown):" or "Stack (where it was caught):"
// followed by one frame a line; empty when no trace can be had.
std::string stack_trace(const std::exception_ptr& error);

}  // namespace fendrel::log
