// Sets an environment variable for the life of the object and then puts back
// what was there before (or removes it). On Windows an empty value removes
// the variable, as _putenv_s does.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace fendrel::testing {

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    put(name_, value.c_str());
  }
  ~ScopedEnv() { put(name_, old_ ? old_->c_str() : nullptr); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  static void put(const char* name, const char* value) {
#ifdef _WIN32
    ::_putenv_s(name, value ? value : "");
#else
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
#endif
  }
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace fendrel::testing
