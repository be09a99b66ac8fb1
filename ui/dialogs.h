// Every message box and the folder picker of the program go through here, so
// that each carries the title PRODUCT_NAME and the icon of its owner window,
// and so that tests can answer them without anything blocking.
//
// Without an answerer the real, modal Qt dialogs are shown. With one
// installed (tests), it receives the request and gives the answer at once.
#pragma once

#include <QIcon>
#include <QString>

#include <functional>
#include <optional>

class QWidget;

namespace fendrel::ui::dialogs {

enum class Kind { Information, Warning, Error, Question };

struct Request {
  Kind kind = Kind::Information;
  QString title;
  QString text;
  QIcon icon;  // the window icon the box shows
  QWidget* parent = nullptr;
};

// Gives true for Yes; the answer is ignored for boxes without a question.
using Answerer = std::function<bool(const Request&)>;
// Gives the chosen folder, or nullopt for Cancel.
using FolderAnswerer =
    std::function<std::optional<QString>(const QString& title, const QString& start)>;

// Installs (or, with an empty function, removes) the test answerers.
void set_answerer(Answerer answerer);
void set_folder_answerer(FolderAnswerer answerer);

void info(QWidget* parent, const QString& text);
void warning(QWidget* parent, const QString& text);
void error(QWidget* parent, const QString& text);
// Yes/No question; true for Yes.
bool ask_yes_no(QWidget* parent, const QString& text);
// The folder picker; nullopt when cancelled.
std::optional<QString> pick_folder(QWidget* parent, const QString& title, const QString& start);

}  // namespace fendrel::ui::dialogs
