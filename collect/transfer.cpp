// Searches and guarded downloads: the engine's whole policy towards the
// outside services. A search never fails the run; a download is paced,
// size-capped, stoppable within one chunk, and never leaves a partial file.
#include "collect/collector.h"

#include "base/json_io.h"
#include "base/json_read.h"
#include "base/text.h"
#include "collect/detail.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>

namespace fendrel::collect {

namespace fs = std::filesystem;

namespace {

// A file being written, closed on every path.
class OutFile {
 public:
  // Holds no file until open() succeeds, so a transfer refused at its head never touches the disk
  // through this object.
  OutFile() = default;
  // Not copyable, since two owners of one FILE* would close it twice.
  OutFile(const OutFile&) = delete;
  OutFile& operator=(const OutFile&) = delete;
  // Last resort for paths that leave early. A close error goes unnoticed here, so code that needs
  // to know the bytes arrived calls close() itself.
  ~OutFile() {
    if (f_ != nullptr) std::fclose(f_);
  }

  // Truncates whatever is at the path. On Windows the path's native text is wide, hence the
  // separate call there, which keeps names outside the system code page intact.
  void open(const fs::path& path) {
#ifdef _WIN32
    f_ = _wfopen(path.c_str(), L"wb");
#else
    f_ = std::fopen(path.c_str(), "wb");
#endif
    if (f_ == nullptr) throw std::system_error(errno, std::generic_category(), "create file");
  }
  bool is_open() const {
    return f_ != nullptr;
  }
  // Needs a successful open() first. A short count is an error, and EIO stands in when errno is 0,
  // because an exception carrying code 0 would read as success.
  void write(std::string_view bytes) {
    if (std::fwrite(bytes.data(), 1, bytes.size(), f_) != bytes.size()) {
      throw std::system_error(errno ? errno : EIO, std::generic_category(), "write file");
    }
  }
  // Can be called again at no cost. f_ is cleared before the result is checked, so after a failed
  // close neither a second call nor the destructor hands the dead handle to fclose.
  void close() {
    if (f_ == nullptr) return;
    const int rc = std::fclose(f_);
    f_ = nullptr;
    if (rc != 0)
      throw std::system_error(errno ? errno : EIO, std::generic_category(), "close file");
  }

 private:
  std::FILE* f_ = nullptr;
};

// For cleanup paths, where a failed or needless removal must not hide the error being reported.
void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

}  // namespace

// Every failure is counted and logged, but only the first MAX_STORED_FAILURES are kept with their
// reasons, so result.failed can exceed the size of result.failures.
void Collector::_fail(const std::string& what, const std::string& why) {
  result.failed += 1;
  if (result.failures.size() < MAX_STORED_FAILURES) result.failures.emplace_back(what, why);
  log(fmt::format("Could not download {} - {}", what, why));
}

// Every problem ends in an empty array, which the caller cannot tell from a search without hits;
// the log line is what tells them apart. *reply is written only when the body parsed, and
// otherwise keeps what the caller put there.
Json Collector::_search(net::Session& session, const std::string& url, const std::string& label,
                        const net::Headers& headers, const std::string& list_key, Json* reply) {
  if (stop()) return Json::array();
  const net::Response answer = session.get(url, headers, options_.waits.search);
  if (answer.failure) {
    // A stop is the user's own doing, so it is not logged as a failed search.
    if (answer.failure->kind == net::FailureKind::Stopped) return Json::array();
    std::string why = answer.failure->text;
    if (answer.failure->kind == net::FailureKind::Status) {
      const int status = answer.head.status;
      if (status == 401 || status == 403) {
        log(fmt::format("{} refused the key (HTTP {}). Check it in Settings.", label, status));
        return Json::array();
      }
      if (status == 429) {
        log(fmt::format("{} is rate-limiting us. Try again in a few minutes.", label));
        return Json::array();
      }
      // For other HTTP errors the status text replaces the client's own failure text.
      why = net::status_text(status, answer.head.reason);
    }
    log(fmt::format("{} search failed: {}", label, why));
    return Json::array();
  }
  // Depth-capped: the caller copies the list, and a copy recurses per level.
  json_io::Parsed read = json_io::parse_outside(answer.body);
  if (!read.ok()) {
    log(fmt::format("{} search failed: the reply is {}", label, read.error));
    return Json::array();
  }
  Json parsed = std::move(read.value);
  Json items = Json::array();
  const Json* list = json_read::member(parsed, list_key);
  // A missing or non-array member leaves items empty without a log line. The copy must come before
  // the move below, since list points into parsed.
  if (list != nullptr && list->is_array()) items = *list;
  if (reply != nullptr) *reply = std::move(parsed);
  return items;
}

// Returns true when the file is in place, whether fetched now or found there. Only a new file gets
// a manifest entry; one already there just counts as skipped.
bool Collector::_take(net::Session& session, const std::string& url, const fs::path& dest,
                      const fs::path& topic, Manifest& manifest, const std::string& source,
                      const std::string& page, const std::string& author,
                      const std::string& license_name, const net::Headers& headers,
                      long long max_bytes) {
  const Outcome outcome = _save_url(session, url, dest, headers, max_bytes);
  // Runs for each outcome, failures included, so progress advances once per attempted file.
  _tick(text::path_utf8(dest.filename()));
  switch (outcome) {
    case Outcome::Fail:
      return false;
    case Outcome::Exists:
      result.skipped += 1;
      return true;
    case Outcome::New:
      // The manifest gets the path relative to the topic folder, worked out from the text alone:
      // topic "lib/sea" and dest "lib/sea/photos/a.jpg" give "photos/a.jpg".
      _add_item(manifest, dest.lexically_relative(topic), source, page, author, license_name);
      return true;
  }
  return false;
}

// Streams the body straight into dest. The callbacks only note what went wrong in the locals
// below; the code after stream() turns those notes into one outcome, a record and the cleanup. New
// is returned only after a clean close, and local errors such as a full disk are thrown rather
// than recorded as a failed download.
Collector::Outcome Collector::_save_url(net::Session& session, const std::string& url,
                                        const fs::path& dest, const net::Headers& headers,
                                        long long max_bytes) {
  // Returns before _fail, so files passed over because of a stop are not counted as failures.
  if (stop()) return Outcome::Fail;
  std::error_code ec;
  // An existing file counts only if its size can be read and is above zero; an empty leftover is
  // fetched again.
  if (fs::is_regular_file(dest, ec)) {
    const auto size = fs::file_size(dest, ec);
    if (!ec && size > 0) return Outcome::Exists;
  }

  // The pause comes after the check above, so files already present cost no waiting.
  std::this_thread::sleep_for(options_.pause);

  const std::string name = text::path_utf8(dest.filename());
  net::Request request;
  request.url = url;
  request.headers = headers;
  request.timeouts = options_.waits.download;

  OutFile out;
  std::optional<std::string> why;               // a failure to record
  std::optional<unsigned long long> too_large;  // announced length above the cap
  bool gave_up = false;                         // a stop during the body
  std::exception_ptr error;                     // local trouble, or a callback that threw
  long long count = 0;

  // Nothing may throw through the client's callbacks: errors are kept and
  // raised once the transfer has ended.
  const auto on_head = [&](const net::Head& head) {
    try {
      if (head.status >= 400 && head.status <= 599) {
        why = net::status_text(head.status, head.reason);
        return false;
      }
      const auto announced = net::announced_length(head);
      if (announced && *announced > static_cast<unsigned long long>(max_bytes)) {
        too_large = announced;
        return false;
      }
      // Folder and file are created only once the status and announced length have passed, so a
      // 404 creates neither.
      fs::create_directories(dest.parent_path());
      out.open(dest);
      return true;
    } catch (...) {
      error = std::current_exception();
      return false;
    }
  };
  const auto on_chunk = [&](std::string_view chunk) {
    try {
      if (stop()) {
        gave_up = true;
        return false;
      }
      if (chunk.empty()) return true;
      // The announced length may be absent or wrong, so the real bytes are counted too, before
      // writing. With a cap of 100, two chunks of 60 give 120, and the second is never written.
      count += static_cast<long long>(chunk.size());
      if (count > max_bytes) {
        why = fmt::format("file exceeds {} bytes", max_bytes);
        return false;
      }
      out.write(chunk);
      return true;
    } catch (...) {
      error = std::current_exception();
      return false;
    }
  };
  const net::StreamResult transfer = session.stream(request, on_head, on_chunk);

  if (!error && too_large) {
    _fail(name, fmt::format("too large ({} bytes)", *too_large));
    return Outcome::Fail;
  }
  // Reached with no verdict from the callbacks: either the client reports a failure, or the body
  // is complete and only the close can still fail.
  if (!error && !why && !gave_up) {
    if (transfer.failure) {
      why = transfer.failure->text;
    } else {
      try {
        // Buffered bytes may reach the disk only now, so success is not reported before this
        // close.
        out.close();
      } catch (...) {
        error = std::current_exception();
      }
      if (!error) {
        if (count >= MIN_FILE_BYTES) return Outcome::New;
        why = "empty file";
      }
    }
  }

  // Closed before removal, because Windows does not normally delete an open file.
  try {
    out.close();
  } catch (...) {
    // The file goes anyway.
  }
  if (error) {
    remove_quietly(dest);
    std::rethrow_exception(error);
  }
  // Here why is set unless gave_up is true, and the test on gave_up comes first to keep the
  // dereference valid. A stop noticed late also suppresses the record.
  if (!gave_up && !stop()) _fail(name, *why);
  remove_quietly(dest);
  return Outcome::Fail;
}

namespace detail {

// Hands out the key headers only for https addresses on the domain itself or a subdomain, so a
// file link that leads to another host is requested without them.
net::Headers key_for(const std::string& url, const net::Headers& auth, std::string_view domain) {
  const std::optional<net::UrlParts> parts = net::parse_url(url);
  if (!parts || parts->scheme != "https" || domain.empty()) return {};
  const std::string want = text::ascii_lower(domain);
  const std::string_view host = parts->host;
  // The dot test keeps lookalikes out. For "example.com", "cdn.example.com" has a '.' just before
  // the suffix and matches, while "badexample.com" has a 'd' there and does not.
  const bool own = host == want ||
                   (host.size() > want.size() && host.substr(host.size() - want.size()) == want &&
                    host[host.size() - want.size() - 1] == '.');
  return own ? auth : net::Headers{};
}

}  // namespace detail

}  // namespace fendrel::collect
