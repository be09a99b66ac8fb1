#include "base/json_io.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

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

// Builds the value as nlohmann's own parser does (a member named twice keeps
// its first place and takes the last value), with two differences: members
// are found through an index, so an object of n members costs n steps rather
// than the n * n / 2 of ordered_json's own lookup (a 400 KB object of 40,000
// members took seconds), and a list or object past `max_depth` ends the
// parse before it is built.
class OutsideBuilder final : public Json::json_sax_t {
 public:
  OutsideBuilder(Json& root, std::size_t max_depth) : root_(root), max_depth_(max_depth) {}

  bool null() override { return put(nullptr) != nullptr; }
  bool boolean(bool v) override { return put(v) != nullptr; }
  bool number_integer(number_integer_t v) override { return put(v) != nullptr; }
  bool number_unsigned(number_unsigned_t v) override { return put(v) != nullptr; }
  bool number_float(number_float_t v, const string_t&) override { return put(v) != nullptr; }
  bool string(string_t& v) override { return put(std::move(v)) != nullptr; }
  bool binary(binary_t& v) override { return put(Json::binary(std::move(v))) != nullptr; }
  bool start_object(std::size_t) override { return open(Json::object()); }
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t byte, const std::string&,
                   const nlohmann::detail::exception& e) override {
    // Only a number beyond a double (1e400) is not a syntax error; the
    // parser's own message quotes the text, so say only where it broke.
    error = e.id == 406 ? std::string("not valid JSON: a number out of range")
                        : fmt::format("not valid JSON: syntax error at byte {}", byte);
    return false;
  }

  std::string error;

 private:
  // Members are found by a scan while an object is small, by an index after.
  static constexpr std::size_t INDEX_FROM = 16;

  struct Open {
    Json* value;
    std::unordered_map<std::string, std::size_t> index{};
  };

  Json* put(Json v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Open& top = open_.back();
    if (top.value->is_array()) {
      top.value->push_back(std::move(v));
      return &top.value->back();
    }
    // The members as the plain list they are: ordered_map's own lookup is
    // the linear one we mean to avoid.
    using List = std::vector<Json::object_t::value_type>;
    auto& members = static_cast<List&>(top.value->get_ref<Json::object_t&>());
    std::size_t at = members.size();
    if (members.size() < INDEX_FROM) {
      for (std::size_t i = 0; i < members.size(); ++i)
        if (members[i].first == key_) at = i;
    } else {
      if (top.index.empty())
        for (std::size_t i = 0; i < members.size(); ++i) top.index.emplace(members[i].first, i);
      at = top.index.emplace(key_, members.size()).first->second;
    }
    if (at < members.size()) {
      members[at].second = std::move(v);
    } else {
      members.emplace_back(std::move(key_), std::move(v));
    }
    return &members[at].second;
  }

  bool open(Json container) {
    if (open_.size() >= max_depth_) {
      error = fmt::format("nested deeper than {} levels", max_depth_);
      return false;
    }
    // The container just opened is the last value of its parent, which
    // takes nothing more until it closes: the pointer stays good.
    open_.push_back({put(std::move(container))});
    return true;
  }

  bool close() {
    open_.pop_back();
    return true;
  }

  Json& root_;
  const std::size_t max_depth_;
  std::string key_;
  std::vector<Open> open_;
};

}  // namespace

Parsed parse_outside(std::string_view text, std::size_t max_depth) {
  text = strip_bom(text);
  Parsed out;
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    out.error = "not valid JSON: the text is empty";
    return out;
  }
  // The reader ends the text at a NUL byte and would take what stands
  // before it; no JSON text holds one (inside a string it must be escaped).
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    out.error = fmt::format("not valid JSON: syntax error at byte {}", nul + 1);
    return out;
  }
  OutsideBuilder builder(out.value, max_depth);
  if (!Json::sax_parse(text, &builder) || !builder.error.empty()) {
    out.value = nullptr;
    out.error = builder.error.empty() ? "not valid JSON" : builder.error;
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
