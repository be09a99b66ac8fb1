#include "base/json_io.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <system_error>

#ifdef _WIN32
#include <aclapi.h>
#include <io.h>
#include <sddl.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fendrel::json_io {
namespace fs = std::filesystem;

std::string_view line_end() {
#ifdef _WIN32
  return "\r\n";
#else
  return "\n";
#endif
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::system_error(errno ? errno : ENOENT, std::generic_category(), "cannot open");
  // One read of the whole file: settings and manifests run to megabytes.
  std::string data;
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (!ec) data.resize(static_cast<std::size_t>(size));
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  data.resize(static_cast<std::size_t>(in.gcount()));
  if (in.bad()) throw std::system_error(EIO, std::generic_category(), "cannot read");
  // A file that grew meanwhile (or one without a size, such as a pipe): take the rest too.
  in.clear();
  data.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return data;
}

std::string_view strip_bom(std::string_view s) {
  if (s.size() >= 3 && s.substr(0, 3) == "\xEF\xBB\xBF") s.remove_prefix(3);
  return s;
}

namespace {

// Thrown from the parser's callback to end a parse at the first level too deep.
struct TooDeep {};

}  // namespace

Parsed parse_outside(std::string_view text, std::size_t max_depth) {
  text = strip_bom(text);
  Parsed out;
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    out.error = "not valid JSON: the text is empty";
    return out;
  }
  // nlohmann's parser keeps its own stack on the heap; the callback sees the
  // depth of each list or object as it opens, before its contents are read.
  const Json::parser_callback_t guard = [max_depth](int depth, Json::parse_event_t event, Json&) {
    if ((event == Json::parse_event_t::array_start || event == Json::parse_event_t::object_start) &&
        static_cast<std::size_t>(depth) >= max_depth)
      throw TooDeep{};
    return true;
  };
  try {
    out.value = Json::parse(text, guard);
  } catch (const TooDeep&) {
    out.value = nullptr;
    out.error = fmt::format("nested deeper than {} levels", max_depth);
  } catch (const Json::parse_error& e) {
    // The parser's own message quotes the text; say only where it broke.
    out.value = nullptr;
    out.error = fmt::format("not valid JSON: syntax error at byte {}", e.byte);
  } catch (const Json::exception&) {
    // A number beyond a double (1e400) is the parser's only other fault.
    out.value = nullptr;
    out.error = "not valid JSON: a number out of range";
  }
  return out;
}

std::string to_text(const Json& value, int indent) {
  // nlohmann already writes "[]" and "{}" for empty containers and keeps
  // non-ASCII as it is; only line ends differ per platform. Raw line breaks
  // occur only between tokens (inside strings they are escaped).
  std::string text = value.dump(indent, ' ', false, Json::error_handler_t::strict);
  text += '\n';
  if (line_end() == "\n") return text;
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    if (c == '\n')
      out += line_end();
    else
      out += c;
  }
  return out;
}

#ifdef _WIN32
std::wstring owner_only_sddl() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "open token");
  DWORD len = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &len);
  std::string buf(len, '\0');
  if (!GetTokenInformation(token, TokenUser, buf.data(), len, &len)) {
    const DWORD err = GetLastError();
    CloseHandle(token);
    throw std::system_error(static_cast<int>(err), std::system_category(), "read token");
  }
  CloseHandle(token);
  LPWSTR sid_text = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &sid_text))
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "read token");
  std::wstring sddl = L"D:P(A;;FA;;;" + std::wstring(sid_text) + L")";
  LocalFree(sid_text);
  return sddl;
}
#endif

namespace {

#ifndef _WIN32
[[noreturn]] void fail(const char* step) {
  throw std::system_error(errno, std::generic_category(), step);
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("write");
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}
#endif

}  // namespace

void replace_file(const fs::path& path, std::string_view bytes, Access access) {
  fs::path tmp = path;
  tmp += ".tmp";
#ifdef _WIN32
  // Owner-only: a protected DACL that grants the current user alone.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (access == Access::OwnerOnly) {
    const std::wstring sddl = owner_only_sddl();
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd,
                                                              nullptr))
      throw std::system_error(GetLastError(), std::system_category(), "build ACL");
    sa.lpSecurityDescriptor = sd;
  }
  const std::unique_ptr<void, decltype(&LocalFree)> sd_owner(sd, &LocalFree);
  HANDLE h = CreateFileW(tmp.c_str(), GENERIC_WRITE | (sd ? WRITE_DAC : 0), 0, sd ? &sa : nullptr,
                         CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    throw std::system_error(GetLastError(), std::system_category(), "create");
  // A leftover .tmp is emptied, but keeps its own rights: CreateFileW ignores
  // the security attributes then. Narrow them, as fchmod does on POSIX.
  if (sd && GetLastError() == ERROR_ALREADY_EXISTS) {
    PACL dacl = nullptr;
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    DWORD err = ERROR_INVALID_SECURITY_DESCR;
    if (GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted))
      err = SetSecurityInfo(h, SE_FILE_OBJECT,
                            DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                            nullptr, nullptr, dacl, nullptr);
    if (err != ERROR_SUCCESS) {
      CloseHandle(h);
      throw std::system_error(static_cast<int>(err), std::system_category(), "chmod");
    }
  }
  DWORD written = 0;
  BOOL ok = WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  if (ok && written != bytes.size()) {
    ok = FALSE;
    SetLastError(ERROR_WRITE_FAULT);
  }
  if (ok) ok = FlushFileBuffers(h);
  const DWORD err = GetLastError();
  CloseHandle(h);
  if (!ok) throw std::system_error(static_cast<int>(err), std::system_category(), "write");
  if (!MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "rename");
#else
  const mode_t mode = access == Access::OwnerOnly ? 0600 : 0666;
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) fail("create");
  try {
    // A leftover .tmp from a failed write may carry wider rights: narrow them.
    if (access == Access::OwnerOnly && ::fchmod(fd, 0600) != 0) fail("chmod");
    write_all(fd, bytes);
    if (::fsync(fd) != 0) fail("sync");
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (::close(fd) != 0) fail("close");
  if (::rename(tmp.c_str(), path.c_str()) != 0) fail("rename");
  // Sync the folder so the rename itself survives a power cut.
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
#endif
}

}  // namespace fendrel::json_io
