// The applications-menu entry as the windows offer it: "Add to the
// applications menu" / "Remove from the applications menu" in Settings, and
// the one question at the first start of a packaged program that lives in a
// folder the user owns. The files are written by app/desktop_entry; here the
// icon is drawn from the program's logo in each size and failures become
// message boxes. UI thread only.
#pragma once

#include <filesystem>
#include <map>
#include <string>

class QWidget;

namespace fendrel::app::menu_entry {

// False on systems without freedesktop menus (Windows): nothing is offered.
bool offered();
// An entry in the user's menu starts this executable (one that names
// another, or a program that was moved away, does not count).
bool present();
// The logo as PNG bytes in each of desktop_entry::ICON_SIZES.
std::map<int, std::string> icon_pngs();

// Writes the entry for this executable; an error box (owned by `parent`) and
// false when that fails, or when the executable's path is one a menu could
// not start (the box says why and what to do).
bool add(QWidget* parent);
// The same for the executable at `exe` (tests).
bool _add(QWidget* parent, const std::filesystem::path& exe);
// Removes the entry and its icons; an error box and false when that fails.
bool remove(QWidget* parent);

// At start-up: asks once, in a packaged build that runs from a folder the
// user owns, whether to add the entry, and remembers the answer beside
// config.json. Does nothing in a development build or when already asked.
void offer_at_start(QWidget* window);
// The same decision for a given program folder and build kind (tests).
bool _should_ask(const std::filesystem::path& exe, bool packaged);

}  // namespace fendrel::app::menu_entry
