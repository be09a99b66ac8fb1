#include "ui/dialogs.h"

#include "ui/ui_common.h"

#include "app/version.h"

#include <QFileDialog>
#include <QMessageBox>
#include <QWidget>

#include <utility>

namespace fendrel::ui::dialogs {

namespace {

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

bool show(Kind kind, QWidget* parent, const QString& text) {
  Request request{kind, title(), text, parent ? parent->window()->windowIcon() : QIcon(), parent};
  if (const auto& answer = answerer_slot()) return answer(request);

  QMessageBox::Icon icon = QMessageBox::Information;
  QMessageBox::StandardButtons buttons = QMessageBox::Ok;
  switch (kind) {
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
  QMessageBox box(icon, request.title, text, buttons, parent);
  if (!request.icon.isNull()) box.setWindowIcon(request.icon);
  if (kind == Kind::Question) box.setDefaultButton(QMessageBox::Yes);
  return box.exec() == QMessageBox::Yes;
}

}  // namespace

void set_answerer(Answerer answerer) {
  answerer_slot() = std::move(answerer);
}
void set_folder_answerer(FolderAnswerer answerer) {
  folder_slot() = std::move(answerer);
}

void info(QWidget* parent, const QString& text) {
  show(Kind::Information, parent, text);
}
void warning(QWidget* parent, const QString& text) {
  show(Kind::Warning, parent, text);
}
void error(QWidget* parent, const QString& text) {
  show(Kind::Error, parent, text);
}
bool ask_yes_no(QWidget* parent, const QString& text) {
  return show(Kind::Question, parent, text);
}

std::optional<QString> pick_folder(QWidget* parent, const QString& title_text,
                                   const QString& start) {
  if (const auto& answer = folder_slot()) return answer(title_text, start);
  const QString chosen = QFileDialog::getExistingDirectory(parent, title_text, start);
  if (chosen.isEmpty()) return std::nullopt;
  return chosen;
}

}  // namespace fendrel::ui::dialogs
