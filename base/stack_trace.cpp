#include "base/stack_trace.h"

#if __has_include(<boost/stacktrace.hpp>)
#include <boost/stacktrace.hpp>
#define FENDREL_HAVE_STACKTRACE 1
#endif

#include <array>
#include <cstddef>
#include <sstream>
#include <utility>

#if defined(FENDREL_HAVE_STACKTRACE) && defined(__GLIBCXX__) && defined(__linux__)
#include <dlfcn.h>
#define FENDREL_THROW_TRACE 1
#endif

namespace fendrel::log {

#ifdef FENDREL_HAVE_STACKTRACE
namespace {

using Trace = boost::stacktrace::stacktrace;

// At most this many frames a trace; deeper stacks are cut at the bottom.
constexpr std::size_t MAX_FRAMES = 64;

#ifdef FENDREL_THROW_TRACE
// The last few throws of this thread: an error is often caught, wrapped and
// thrown again before a worker's top sees it, and a handler may throw and
// catch something of its own on the way.
struct Thrown {
  const void* object = nullptr;
  Trace trace{0, 0};
};
struct ThrowLog {
  std::array<Thrown, 8> entries;
  std::size_t next = 0;
  bool busy = false;  // a throw inside our own recording
};
thread_local ThrowLog throws;

[[gnu::noinline]] void record(const void* object) noexcept {
  if (throws.busy) return;
  throws.busy = true;
  try {
    // Skips record() and __cxa_throw itself.
    Thrown& slot = throws.entries[throws.next++ % throws.entries.size()];
    slot.trace = Trace(2, MAX_FRAMES);
    slot.object = object;
  } catch (...) {
    // No trace for this throw; the error itself goes on as thrown.
  }
  throws.busy = false;
}

// The thrown object that `error` holds: libstdc++'s exception_ptr is one
// pointer to it.
const void* object_of(const std::exception_ptr& error) {
  static_assert(sizeof(std::exception_ptr) == sizeof(void*));
  const void* object = nullptr;
  __builtin_memcpy(&object, &error, sizeof object);
  return object;
}

const Trace* thrown_trace(const std::exception_ptr& error) {
  const void* object = object_of(error);
  if (object == nullptr) return nullptr;
  // The newest record of this object wins.
  for (std::size_t k = 1; k <= throws.entries.size(); ++k) {
    const Thrown& t = throws.entries[(throws.next - k) % throws.entries.size()];
    if (t.object == object && !t.trace.empty()) return &t.trace;
  }
  return nullptr;
}
#endif

std::string lines_of(const Trace& trace) {
  std::ostringstream out;
  std::size_t n = 0;
  for (const auto& frame : trace) {
    out << '\n' << "  " << n++ << "# " << frame;
  }
  return out.str();
}

}  // namespace

std::string stack_trace(const std::exception_ptr& error) {
  try {
#ifdef FENDREL_THROW_TRACE
    if (error) {
      if (const Trace* trace = thrown_trace(error)) {
        return "Stack (where it was thrown):" + lines_of(*trace);
      }
    }
#else
    (void)error;
#endif
    const Trace here(1, MAX_FRAMES);
    if (here.empty()) return {};
    return "Stack (where it was caught):" + lines_of(here);
  } catch (...) {
    return {};
  }
}
#else
// A toolchain without Boost.Stacktrace: records carry the error's type and
// message only.
std::string stack_trace(const std::exception_ptr&) {
  return {};
}
#endif

}  // namespace fendrel::log

#ifdef FENDREL_THROW_TRACE
// Every throw of the process passes here first (this definition comes before
// libstdc++'s in the link), records its stack and goes on to the runtime's own
// __cxa_throw. The type is given as the compiler itself declares it.
extern "C" [[noreturn]] void __cxa_throw(void* object, void* type, void (*destroy)(void*)) {
  fendrel::log::record(object);
  using Real = void (*)(void*, void*, void (*)(void*));
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "__cxa_throw"));
  real(object, type, destroy);
  __builtin_unreachable();
}
#endif
