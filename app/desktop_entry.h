// The program's entry in the Linux desktop's applications menu: a freedesktop
// .desktop file under "$XDG_DATA_HOME/applications" (default
// ~/.local/share/applications) whose Exec names this executable, and its icon
// in the user's hicolor theme in the usual sizes. Written for the user alone,
// never system-wide: the program lives in a folder the user owns, where it
// keeps its settings and replaces itself on update (the path stays the same,
// so the entry stays right across updates).
//
// No Qt here: the caller hands in the icon as PNG bytes per size. Functions
// that change files throw the file system's error; nothing is left half
// written (each file is written beside its place and renamed into it).
// Unsupported on Windows, where `supported` is false.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace fendrel::app::desktop_entry {

// The application id: the name of the entry, the icon and the AppStream data.
inline constexpr std::string_view APP_ID = "example.korvant.fendrel";
// The sizes written into hicolor/<n>x<n>/apps/.
inline constexpr int ICON_SIZES[] = {16, 24, 32, 48, 64, 128, 256};

bool supported();

// "$XDG_DATA_HOME" when it is an absolute path, else "$HOME/.local/share";
// empty when neither can be had.
std::filesystem::path data_home();

std::filesystem::path entry_path(const std::filesystem::path& data_home);
std::filesystem::path icon_path(const std::filesystem::path& data_home, int size);

// `path` as one argument of an Exec key: always quoted, with the characters
// the desktop entry rules reserve escaped. Absent for a path that no Exec
// line can hold (control characters, invalid UTF-8).
std::optional<std::string> exec_argument(std::string_view path);

// Why an entry for the executable at `path` would not start it, with what to
// do, as a sentence or two for the user; absent when it would. Refused are
// the paths exec_argument refuses and those GLib (behind GNOME's, Xfce's and
// most other menus) will not load an entry for: a "%" in the path.
std::optional<std::string> refusal(std::string_view path);

// The whole entry for the executable at `exe`. Throws std::invalid_argument
// with the refusal's text for a path that is refused.
std::string entry_text(const std::filesystem::path& exe);

// Writes the icons (size -> PNG bytes; sizes not given are skipped), then the
// entry, which replaces an older one.
void install(const std::filesystem::path& data_home, const std::filesystem::path& exe,
             const std::map<int, std::string>& png_by_size);

// Removes the entry and the icons; what is missing already is fine.
void remove(const std::filesystem::path& data_home);

// The executable a present entry of ours starts, when it can be read back:
// its Exec is one quoted argument and its TryExec names the same file.
std::optional<std::filesystem::path> installed_exe(const std::filesystem::path& data_home);
// Whether the entry there starts the executable at `exe`.
bool starts(const std::filesystem::path& data_home, const std::filesystem::path& exe);

// The start-up question is asked only of a program that lives in a folder the
// current user owns and may write (an unpacked tarball, not a system install).
bool in_users_own_folder(const std::filesystem::path& exe);

// The answer to the start-up question, remembered in a small file in the
// program folder (beside config.json) with the folder's path, so it is asked
// once in each place: a folder that was moved asks again, since its entry,
// if it had one, now names a program that is not there.
inline constexpr std::string_view ASKED_FILE = "menu_entry_asked";
bool asked(const std::filesystem::path& program_dir);
void remember_answer(const std::filesystem::path& program_dir, bool yes);

}  // namespace fendrel::app::desktop_entry
