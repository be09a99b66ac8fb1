// The updater's temporary files: created exclusively under a fresh name, so
// that nobody can have put a file or link there first, readable and writable
// by the owner only, and removed again unless kept. Private to update/.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace fendrel::update {

class TempFile {
 public:
  // "<dir>/<prefix><random><suffix>", open for writing. Throws the system's
  // error when it cannot be made or written, naming the file as `what`
  // ("the download file").
  TempFile(const std::filesystem::path& dir, std::string_view prefix, std::string_view suffix,
           std::string_view what);
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  void write(std::string_view bytes);
  // Flushed to the disk before it closes: these files are about to become the
  // program, and a power cut must not leave a half-written executable.
  void close();

  const std::filesystem::path& path() const { return path_; }
  // The file stays when this object goes.
  void keep() { kept_ = true; }

 private:
  void close_quietly();

  std::filesystem::path path_;
  std::string what_;
  int fd_ = -1;
  bool kept_ = false;
};

}  // namespace fendrel::update
