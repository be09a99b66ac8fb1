// A file held for writing under a lock that the system takes back when its
// holder closes it or ends, however it ends (a crash or a kill included), so
// that a file left behind by a holder that is gone can be told from one in
// use, and taken over. The lock is part of owning the name: a claim opens the
// name without truncating it, locks it without waiting, checks that the name
// still leads to the file it locked, and only then empties it; a holder
// renames or removes the file while it still holds it. Two holders never
// share a file, whether they are two objects in one process or two
// processes. On POSIX the lock is flock (per open file description); on
// Windows it is the share mode of the open handle (no second writer).
//
// Failures are the system's reason as one short line; nothing here throws.
// One object is used by one thread at a time.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace fendrel {

class LockedFile {
 public:
  enum class Claim {
    Taken,    // the file is this object's, empty, written from its start
    InUse,    // another holder has it
    Missing,  // there is no such file and none was to be made
    Failed,   // the system refused; reason() says why
  };
  enum class Create { IfMissing, Never };

  LockedFile() = default;
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;
  ~LockedFile();

  // Takes `path`, making it when missing (unless told not to). A file that is
  // there and held by nobody is taken and emptied: whatever it held is gone.
  // An object that holds a file closes it first.
  Claim claim(const std::filesystem::path& path, Create create = Create::IfMissing);
  // The system's reason for the last Failed claim.
  const std::string& reason() const { return reason_; }

  bool held() const;
  // The name of the held file (after a rename, the new one); empty when none.
  const std::filesystem::path& path() const { return path_; }

  // The system's reason when the bytes could not all be written.
  std::optional<std::string> write(std::string_view bytes);
  // Moves the held file to `target` (replacing a file there) and keeps
  // holding it, so that nobody can claim the old name's file in between.
  std::optional<std::string> rename_to(const std::filesystem::path& target);
  // Removes the held file, then lets it go.
  std::optional<std::string> remove();
  // Lets the file go; the system's reason when the last writes failed.
  std::optional<std::string> close();

 private:
#ifdef _WIN32
  void* handle_ = reinterpret_cast<void*>(-1);  // INVALID_HANDLE_VALUE
#else
  int fd_ = -1;
#endif
  std::filesystem::path path_;
  std::string reason_;
};

}  // namespace fendrel
