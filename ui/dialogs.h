// Every message box and the folder picker of the program go through here, so
// that each carries the title PRODUCT_NAME and the icon of its owner window,
// and so that tests can answer them without anything blocking.
//
// Without an answerer the real, modal Qt dialogs are shown. With one
// installed (tests), it receives the request and gives the answer at once.
#pragma once

#include <QIcon>
#include <QString>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QMessageBox;
class QWidget;

namespace fendrel::ui::dialogs {

enum class Kind { Information, Warning, Error, Question };

// How a box lays out its text. Wrap: as the system likes. Keep: every line
// stays one line, however long (the box grows, up to the screen), and lines
// that begin with a blank are set in the fixed-width font, so that what they
// hold in columns (the two digests of a checksum message) stays in columns.
enum class Lines { Wrap, Keep };

struct Request {
  Kind kind = Kind::Information;
  QString title;
  QString text;
  QIcon icon;  // the window icon the box shows
  QWidget* parent = nullptr;
  Lines lines = Lines::Wrap;
};

// Gives true for Yes; the answer is ignored for boxes without a question.
using Answerer = std::function<bool(const Request&)>;
// Gives the chosen folder, or nullopt for Cancel.
using FolderAnswerer =
    std::function<std::optional<QString>(const QString& title, const QString& start)>;

// Installs (or, with an empty function, removes) the test answerers.
void set_answerer(Answerer answerer);
void set_folder_answerer(FolderAnswerer answerer);

void info(QWidget* parent, const QString& text, Lines lines = Lines::Wrap);
void warning(QWidget* parent, const QString& text, Lines lines = Lines::Wrap);
void error(QWidget* parent, const QString& text, Lines lines = Lines::Wrap);
// Yes/No question; true for Yes.
bool ask_yes_no(QWidget* parent, const QString& text);
// The box that would be shown for `request`, not yet shown (tests look at it).
std::unique_ptr<QMessageBox> make_box(const Request& request);
// The text of a "What failed?" box: what to do about it, then each of the
// first FAILURES_SHOWN failures as its what and, under it, its why; the
// number of the rest closes the text.
inline constexpr std::size_t FAILURES_SHOWN = 20;
QString failures_text(const std::vector<std::pair<std::string, std::string>>& failures);

// The folder picker; nullopt when cancelled.
std::optional<QString> pick_folder(QWidget* parent, const QString& title, const QString& start);

}  // namespace fendrel::ui::dialogs
