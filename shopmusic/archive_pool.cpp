/*
 * Fetches item metadata in parallel while the calling thread reports progress in input order.
 * Workers claim indexes from a shared atomic counter, and store each outcome under one mutex
 * before waking the caller. The caller waits for each index in turn, joins the workers by leaving
 * the inner block, and only then rethrows or returns.
 */
#include "shopmusic/archive_pool.h"

#include "base/json_read.h"
#include "shopmusic/detail.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

namespace fendrel::shopmusic {

namespace {

// One wanted item's metadata, or nothing when a stop came first or the
// request failed in any way; `failed` tells a failure from a stop.
std::optional<Json> fetch_meta(net::Session& session, const std::string& base,
                               const std::string& identifier, const StopFn& should_stop,
                               bool& failed) {
  // After a stop the workers still claim the remaining items, but each ends here without a request
  // and with `failed` left false.
  if (should_stop && should_stop()) return std::nullopt;
  try {
    Json meta = _get_json(session, base + "/metadata/" + _pct(identifier), {}, should_stop);
    failed = !meta.is_object();
    if (failed) return std::nullopt;
    if (!json_read::member(meta, "files")) meta["files"] = Json::array();
    return meta;
  } catch (const RequestFailure& failure) {
    failed = failure.kind() != net::FailureKind::Stopped;
    return std::nullopt;
  }
}

}  // namespace

std::vector<std::optional<Json>> _archive_metadata(net::Session& session, const std::string& base,
                                                   const std::vector<std::string>& identifiers,
                                                   const StopFn& should_stop,
                                                   const std::function<void(std::size_t)>& taken,
                                                   int& failures) {
  const std::size_t n = identifiers.size();
  std::vector<std::optional<Json>> results(n);
  // Elements of vector<bool> share storage, so even writes to different indexes need the mutex.
  std::vector<bool> done(n, false);
  std::mutex mutex;
  std::condition_variable ready;
  std::atomic<std::size_t> next{0};
  std::exception_ptr error;

  {
    // Declared after the state they use, so they are joined before it goes.
    std::vector<std::jthread> pool;
    for (std::size_t t = 0; t < std::min(ARCHIVE_POOL, n); ++t) {
      pool.emplace_back([&] {
        // Each index goes to one worker. With 12 items and 10 workers, `next` ends at 22, since
        // each worker overshoots once.
        for (std::size_t i; (i = next.fetch_add(1)) < n;) {
          std::optional<Json> meta;
          bool failed = false;
          try {
            meta = fetch_meta(session, base, identifiers[i], should_stop, failed);
          } catch (...) {
            // Only the first exception is kept. The item is still marked done below, or the caller
            // would wait forever.
            std::lock_guard lock(mutex);
            if (!error) error = std::current_exception();
          }
          {
            std::lock_guard lock(mutex);
            results[i] = std::move(meta);
            done[i] = true;
            if (failed) ++failures;
          }
          ready.notify_all();
        }
      });
    }
    for (std::size_t i = 0; i < n; ++i) {
      {
        std::unique_lock lock(mutex);
        ready.wait(lock, [&] { return done[i]; });
      }
      // Called without the lock, so a slow callback doesn't hold up the workers.
      taken(i + 1);
    }
  }
  if (error) std::rethrow_exception(error);
  return results;
}

}  // namespace fendrel::shopmusic
