// The one-copy lock. Two copies must never run at once: both would download
// into the same topic folders and spend the stock sites' daily allowance.
//
// Windows: the named mutex "Local\KorvantFendrel" (per logon session).
// Linux: an exclusive non-blocking advisory lock on KorvantFendrel.lock in the
// cache folder. The handle is held until the process ends; the system drops it
// then, also after a crash. A check that cannot be made never stops the start.
#pragma once

#include <filesystem>
#include <string_view>

namespace fendrel::single_instance {

inline constexpr std::string_view NAME = "KorvantFendrel";

// True when this process may go on; false when another copy holds the lock.
bool acquire();

// The folder of the lock file: $XDG_CACHE_HOME when set and not empty, else ~/.cache.
std::filesystem::path cache_dir();

}  // namespace fendrel::single_instance
