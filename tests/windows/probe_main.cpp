// A small Windows program for the process tests.
//
// FENDREL_PROBE_MODE=acquire: asks for the one-copy lock; exit code 0 when it
// got it, 1 when another copy holds it.
// FENDREL_PROBE_MODE=hold: takes the file named by FENDREL_PROBE_OUT through
// LockedFile, writes "held", creates FENDREL_PROBE_OUT with ".ready" added,
// and waits until it is ended (exit code 1 when it could not take the file).
// Otherwise it stands in for the new version in the swap tests and writes how
// it was started into the file named by FENDREL_PROBE_OUT (UTF-8): its
// arguments, whether the handle named by FENDREL_PROBE_HANDLE (a number) is
// open in it onto a file of FENDREL_PROBE_HANDLE_SIZE bytes, and the
// launch tokens it was given.
#include "app/single_instance.h"
#include "base/locked_file.h"
#include "base/text.h"

#include <windows.h>

#include <shellapi.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

std::string env(const wchar_t* name) {
  wchar_t buffer[32768];
  const DWORD n = GetEnvironmentVariableW(name, buffer, 32768);
  if (n == 0 || n >= 32768) return "(unset)";
  return fendrel::text::path_utf8(std::filesystem::path(std::wstring(buffer, n)));
}

// Whether `value` is an open handle of this process onto a file of exactly
// `size` bytes (the test's marker has an odd size no other file here has).
bool holds(const std::string& value, const std::string& size) {
  if (value == "(unset)" || size == "(unset)") return false;
  const auto raw = static_cast<std::uintptr_t>(std::strtoull(value.c_str(), nullptr, 10));
  HANDLE h = reinterpret_cast<HANDLE>(raw);
  DWORD flags = 0;
  LARGE_INTEGER bytes{};
  return GetHandleInformation(h, &flags) && GetFileType(h) == FILE_TYPE_DISK &&
         GetFileSizeEx(h, &bytes) && bytes.QuadPart == std::strtoll(size.c_str(), nullptr, 10);
}

}  // namespace

int main() {
  if (env(L"FENDREL_PROBE_MODE") == "acquire") return fendrel::single_instance::acquire() ? 0 : 1;
  if (env(L"FENDREL_PROBE_MODE") == "hold") {
    const std::filesystem::path path = fendrel::text::utf8_path(env(L"FENDREL_PROBE_OUT"));
    fendrel::LockedFile held;
    if (held.claim(path) != fendrel::LockedFile::Claim::Taken || held.write("held")) return 1;
    std::filesystem::path ready = path;
    ready += ".ready";
    std::ofstream(ready) << "ready";
    for (;;) Sleep(1000);
  }

  const std::string out = env(L"FENDREL_PROBE_OUT");
  if (out == "(unset)") return 2;
  int argc = 0;
  if (LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc)) LocalFree(argv);
  std::string report = "argc=" + std::to_string(argc) + "\n";
  report +=
      std::string("inherited=") +
      (holds(env(L"FENDREL_PROBE_HANDLE"), env(L"FENDREL_PROBE_HANDLE_SIZE")) ? "yes" : "no") +
      "\n";
  for (const wchar_t* name : {L"DESKTOP_STARTUP_ID", L"FENDREL_PROBE_KEEP"}) {
    report += fendrel::text::path_utf8(std::filesystem::path(name)) + "=" + env(name) + "\n";
  }
  // Written under another name and renamed, so the test never reads half of it.
  const std::filesystem::path target = fendrel::text::utf8_path(out);
  std::filesystem::path tmp = target;
  tmp += ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary);
    f << report;
    if (!f) return 3;
  }
  std::error_code ec;
  std::filesystem::rename(tmp, target, ec);
  return ec ? 4 : 0;
}
