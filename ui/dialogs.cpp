/*
 * Shows the program's message boxes and its folder picker, or lets an installed answerer reply in
 * their place. The info, warning, error and yes/no calls meet in show(), which packs one Request
 * and hands it to the answerer if there is one, else to make_box(), whose box it runs modally.
 * pick_folder() takes the same fork with a slot of its own. Both slots are shared by the whole
 * process and have no lock, so set them on the thread that opens the dialogs.
 */
#include "ui/dialogs.h"

#include "ui/ui_common.h"

#include "config/version.h"

#include <QFileDialog>
#include <QMessageBox>
#include <QStringList>
#include <QWidget>

#include <utility>

namespace fendrel::ui::dialogs {

namespace {

// Built at the first call, so an answerer can be set even while other static objects are still
// being initialised. An empty function tests false, which selects the real dialog.
Answerer& answerer_slot() {
  static Answerer slot;
  return slot;
}
FolderAnswerer& folder_slot() {
  static FolderAnswerer slot;
  return slot;
}

QString title() {
  return qtext(version::PRODUCT_NAME);
}

// Every line on one line; indented lines in the fixed-width font.
QString kept_lines_html(const QString& text) {
  const QString mono = mono_font(9).family().toHtmlEscaped();
  QStringList lines;
  for (const QString& line : text.split(u'\n')) {
    const QString escaped = line.toHtmlEscaped();
    // The two-argument arg() fills both places in one pass, so a "%1" inside the message stays as
    // it is. Only a leading blank counts as an indent; a tab does not.
    if (line.startsWith(u' '))
      lines << QStringLiteral("<span style=\"font-family:'%1'\">%2</span>").arg(mono, escaped);
    else
      lines << escaped;
  }
  return QStringLiteral("<p style=\"white-space:pre\">") + lines.join(QStringLiteral("<br>")) +
         QStringLiteral("</p>");
}

// True only when Yes was pressed; an Ok box gives false, which its callers ignore. Without a
// parent the icon is null, and make_box() then leaves the box's own.
bool show(Kind kind, QWidget* parent, const QString& text, Lines lines) {
  Request request{kind,   title(), text, parent ? parent->window()->windowIcon() : QIcon(),
                  parent, lines};
  if (const auto& answer = answerer_slot()) return answer(request);
  return make_box(request)->exec() == QMessageBox::Yes;
}

}  // namespace

std::unique_ptr<QMessageBox> make_box(const Request& request) {
  QMessageBox::Icon icon = QMessageBox::Information;
  QMessageBox::StandardButtons buttons = QMessageBox::Ok;
  switch (request.kind) {
    case Kind::Information:
      break;
    case Kind::Warning:
      icon = QMessageBox::Warning;
      break;
    case Kind::Error:
      icon = QMessageBox::Critical;
      break;
    case Kind::Question:
      icon = QMessageBox::Question;
      buttons = QMessageBox::Yes | QMessageBox::No;
      break;
  }
  auto box = std::make_unique<QMessageBox>(icon, request.title, QString(), buttons, request.parent);
  if (request.lines == Lines::Keep) {
    // QMessageBox wraps any text wider than half the screen at word
    // boundaries; lines marked as unbreakable keep it from doing so.
    box->setTextFormat(Qt::RichText);
    box->setText(kept_lines_html(request.text));
  } else {
    // Set explicitly because the label's default format guesses, and a message that looks like
    // HTML would be shown as markup.
    box->setTextFormat(Qt::PlainText);
    box->setText(request.text);
  }
  if (!request.icon.isNull()) box->setWindowIcon(request.icon);
  // Enter answers Yes; Escape still means No.
  if (request.kind == Kind::Question) box->setDefaultButton(QMessageBox::Yes);
  return box;
}

void set_answerer(Answerer answerer) {
  answerer_slot() = std::move(answerer);
}
void set_folder_answerer(FolderAnswerer answerer) {
  folder_slot() = std::move(answerer);
}

void info(QWidget* parent, const QString& text, Lines lines) {
  show(Kind::Information, parent, text, lines);
}
void warning(QWidget* parent, const QString& text, Lines lines) {
  show(Kind::Warning, parent, text, lines);
}
void error(QWidget* parent, const QString& text, Lines lines) {
  show(Kind::Error, parent, text, lines);
}
bool ask_yes_no(QWidget* parent, const QString& text) {
  return show(Kind::Question, parent, text, Lines::Wrap);
}

std::optional<QString> pick_folder(QWidget* parent, const QString& title_text,
                                   const QString& start) {
  if (const auto& answer = folder_slot()) return answer(title_text, start);
  const QString chosen = QFileDialog::getExistingDirectory(parent, title_text, start);
  // Qt reports Cancel as an empty string.
  if (chosen.isEmpty()) return std::nullopt;
  return chosen;
}

QString failures_text(const std::vector<std::pair<std::string, std::string>>& failures) {
  QString text = QStringLiteral(
      "These could not be downloaded. Most often the site was busy or the key is wrong - run it "
      "again and they are usually picked up.\n\n");
  QStringList entries;
  for (std::size_t i = 0; i < failures.size() && i < FAILURES_SHOWN; ++i) {
    const auto& [what, why] = failures[i];
    entries << qtext(what) + QStringLiteral("\n    ") + qtext(why);
  }
  text += entries.join(u'\n');
  // With 23 failures the loop lists indices 0 to 19 and this adds "(and 3 more)"; with exactly 20
  // nothing is added.
  if (failures.size() > FAILURES_SHOWN)
    text += QStringLiteral("\n\n(and %1 more)").arg(failures.size() - FAILURES_SHOWN);
  return text;
}

}  // namespace fendrel::ui::dialogs
