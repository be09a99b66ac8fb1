#include "app/desktop_entry.h"

#include "base/json_io.h"
#include "base/text.h"
#include "config/version.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fendrel::app::desktop_entry {

namespace fs = std::filesystem;

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// The characters that make a quoted Exec argument necessary; we quote always,
// and inside the quotes these four take a backslash.
bool escaped_in_quotes(char c) {
  return c == '"' || c == '`' || c == '$' || c == '\\';
}

// A string value of an entry: a backslash is written "\\".
std::string string_value(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// A string value as the desktop entry rules read it: "\s", "\n", "\t", "\r"
// and "\\" stand for a space, a line break, a tab, a carriage return and a
// backslash. Absent for any other escape.
std::optional<std::string> string_of(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\') {
      out += value[i];
      continue;
    }
    if (++i == value.size()) return std::nullopt;
    switch (value[i]) {
      case 's':
        out += ' ';
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case '\\':
        out += '\\';
        break;
      default:
        return std::nullopt;
    }
  }
  return out;
}

}  // namespace

bool supported() {
#ifdef _WIN32
  return false;
#else
  return true;
#endif
}

fs::path data_home() {
  // The base-directory rules ignore a relative value.
  const fs::path xdg = text::utf8_path(env("XDG_DATA_HOME"));
  if (!xdg.empty() && xdg.is_absolute()) return xdg;
  const std::string home = env("HOME");
  if (home.empty()) return {};
  return text::utf8_path(home) / ".local" / "share";
}

fs::path entry_path(const fs::path& data_home) {
  return data_home / "applications" / (std::string(APP_ID) + ".desktop");
}

fs::path icon_path(const fs::path& data_home, int size) {
  const std::string dim = std::to_string(size) + "x" + std::to_string(size);
  return data_home / "icons" / "hicolor" / dim / "apps" / (std::string(APP_ID) + ".png");
}

std::optional<std::string> exec_argument(std::string_view path) {
  if (path.empty() || !text::is_valid_utf8(path)) return std::nullopt;
  std::string quoted = "\"";
  for (char c : path) {
    const auto u = static_cast<unsigned char>(c);
    // A line break would end the key; no other control character has a form.
    if (u < 0x20 || u == 0x7f) return std::nullopt;
    if (escaped_in_quotes(c)) quoted += '\\';
    // A field code begins with "%"; a literal one is doubled.
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  // The key's value is a string as well, so each backslash is written twice
  // more: "\\\\" stands for one backslash in the path, "\\$" for a dollar.
  return string_value(quoted);
}

std::optional<std::string> refusal(std::string_view path) {
  if (!exec_argument(path))
    return std::string(
        "The program's path has a line break, another control character or bytes that are "
        "not valid UTF-8, which a menu entry cannot hold. Move the program to a folder with a "
        "plain name, then add the entry again from Settings.");
  // GLib, behind most desktops' menus, reads the Exec line's "%%" as two
  // characters when it checks that the program is there, so it drops the
  // entry as broken, however it is written.
  if (path.find('%') != std::string_view::npos)
    return "Desktop menus cannot start a program whose path contains \"%\" (" + std::string(path) +
           "). Rename or move its folder so that the path has no \"%\", then add the entry "
           "again from Settings.";
  return std::nullopt;
}

std::string entry_text(const fs::path& exe) {
  const std::string path = text::path_utf8(exe);
  if (auto why = refusal(path)) throw std::invalid_argument(*why);
  const auto exec = exec_argument(path);
  std::ostringstream out;
  out << "[Desktop Entry]\n"
      << "Type=Application\n"
      << "Version=1.4\n"
      << "Name=" << version::PRODUCT_NAME << "\n"
      << "GenericName=Stock media collector\n"
      << "Comment=Free stock media and shop music for small businesses\n"
      << "Exec=" << *exec
      << "\n"
      // Hides the entry when the program's folder has been moved or deleted.
      << "TryExec=" << string_value(path) << "\n"
      << "Icon=" << APP_ID << "\n"
      << "Terminal=false\n"
      << "Categories=Graphics;\n"
      << "Keywords=stock;photos;music;fonts;shop;\n"
      << "StartupNotify=true\n";
  return out.str();
}

void install(const fs::path& data_home, const fs::path& exe,
             const std::map<int, std::string>& png_by_size) {
  if (data_home.empty()) throw std::runtime_error("No home folder to add the menu entry to.");
  const std::string text = entry_text(exe);  // refuses an unfit path before any file is written
  for (int size : ICON_SIZES) {
    const auto png = png_by_size.find(size);
    if (png == png_by_size.end()) continue;
    const fs::path icon = icon_path(data_home, size);
    fs::create_directories(icon.parent_path());
    json_io::replace_file(icon, png->second);
  }
  const fs::path entry = entry_path(data_home);
  fs::create_directories(entry.parent_path());
  // The entry last: a menu never shows it without its icon.
  json_io::replace_file(entry, text);
}

void remove(const fs::path& data_home) {
  if (data_home.empty()) return;
  fs::remove(entry_path(data_home));  // the entry first: no menu item with a missing icon
  for (int size : ICON_SIZES) fs::remove(icon_path(data_home, size));
}

std::optional<fs::path> installed_exe(const fs::path& data_home) {
  if (data_home.empty()) return std::nullopt;
  std::ifstream in(entry_path(data_home), std::ios::binary);
  std::optional<std::string> exec;
  std::optional<std::string> try_exec;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Exec=", 0) == 0) exec = string_of(line.substr(5));
    if (line.rfind("TryExec=", 0) == 0) try_exec = string_of(line.substr(8));
  }
  if (!exec || !try_exec) return std::nullopt;
  // Ours is one quoted argument and nothing else; anything else was written
  // by someone else and is not read.
  const std::string& value = *exec;
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::nullopt;
  std::string path;
  for (std::size_t i = 1; i + 1 < value.size(); ++i) {
    char c = value[i];
    if (c == '"') return std::nullopt;
    if (c == '\\' || c == '%') {
      if (i + 2 >= value.size()) return std::nullopt;
      c = value[++i];
      if (value[i - 1] == '%' ? c != '%' : !escaped_in_quotes(c)) return std::nullopt;
    } else if (escaped_in_quotes(c)) {
      return std::nullopt;
    }
    path += c;
  }
  // A menu shows the entry only while TryExec is there: both must agree.
  if (path != *try_exec) return std::nullopt;
  return text::utf8_path(path);
}

bool starts(const fs::path& data_home, const fs::path& exe) {
  const auto named = installed_exe(data_home);
  return named && *named == exe;
}

bool in_users_own_folder(const fs::path& exe) {
#ifdef _WIN32
  (void)exe;
  return false;
#else
  struct stat st {};
  const fs::path dir = exe.parent_path();
  return !dir.empty() && ::stat(dir.c_str(), &st) == 0 && st.st_uid == ::geteuid() &&
         ::access(dir.c_str(), W_OK) == 0;
#endif
}

bool asked(const fs::path& program_dir) {
  std::ifstream in(program_dir / ASKED_FILE, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  const std::string answer = text.str();
  const std::size_t end = answer.find('\n');
  const std::string place = end == std::string::npos ? std::string() : answer.substr(end + 1);
  // An answer without its place was given before places were kept: it holds
  // wherever the folder now is.
  return place.empty() || place == text::path_utf8(program_dir) + "\n";
}

void remember_answer(const fs::path& program_dir, bool yes) {
  json_io::replace_file(program_dir / ASKED_FILE,
                        std::string(yes ? "yes\n" : "no\n") + text::path_utf8(program_dir) + "\n");
}

}  // namespace fendrel::app::desktop_entry
