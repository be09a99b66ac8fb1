/*
 * Sets the window up in two stages and decides whether a close request goes through. The
 * constructor touches only the window's own attributes; build then creates the widgets and fills
 * the pointers behind the getters, which stay null until it has run. The notice and summary areas
 * start as empty containers that clear_area can empty again.
 */
#include "app/main_window.h"

#include "config/version.h"
#include "ui/ui_common.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace fendrel::app {

namespace {

QWidget* area(QWidget* parent, const char* name) {
  auto* w = new QWidget(parent);
  w->setObjectName(QString::fromUtf8(name));
  auto* stack = new QVBoxLayout(w);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(0);
  return w;
}

}  // namespace

MainWindow::MainWindow() {
  setObjectName(QStringLiteral("mainWindow"));
  // Qt deletes the window after an accepted close, so it has to be created with new, and its child
  // widgets go with it.
  setAttribute(Qt::WA_DeleteOnClose);
  ui::set_background(this, ui::BG);
  setWindowTitle(ui::qtext(version::PRODUCT_NAME));
  setMinimumSize(640, 560);
}

void MainWindow::build() {
  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(0);

  ui::header(this);
  notice_area_ = area(this, "noticeArea");
  stack->addWidget(notice_area_);
  inputs_ = new InputsCard(this);
  stack->addWidget(inputs_);

  auto* buttons = new QHBoxLayout;
  buttons->setContentsMargins(14, 12, 14, 0);
  buttons->setSpacing(8);
  // The letter after each & is the button's Alt shortcut. The five here differ (S, T, O, M, E); a
  // shared letter would no longer press its button directly.
  go_btn_ = ui::make_button(QStringLiteral("&Start collecting"), ui::ButtonStyle::Primary, this);
  go_btn_->setObjectName(QStringLiteral("go"));
  stop_btn_ = ui::make_button(QStringLiteral("S&top"), ui::ButtonStyle::Ghost, this);
  stop_btn_->setObjectName(QStringLiteral("stop"));
  stop_btn_->setEnabled(false);
  open_btn_ = ui::make_button(QStringLiteral("&Open folder"), ui::ButtonStyle::Ghost, this);
  open_btn_->setObjectName(QStringLiteral("openFolder"));
  buttons->addWidget(go_btn_);
  buttons->addWidget(stop_btn_);
  buttons->addWidget(open_btn_);
  buttons->addStretch(1);
  shop_music_btn_ = ui::make_button(QStringLiteral("Shop &music..."), ui::ButtonStyle::Ghost, this);
  shop_music_btn_->setObjectName(QStringLiteral("shopMusic"));
  settings_btn_ = ui::make_button(QStringLiteral("S&ettings"), ui::ButtonStyle::Ghost, this);
  settings_btn_->setObjectName(QStringLiteral("settings"));
  buttons->addWidget(shop_music_btn_);
  buttons->addWidget(settings_btn_);
  stack->addLayout(buttons);

  progress_ = new ui::ProgressBlock(QStringLiteral("Ready."), this);
  stack->addWidget(progress_);
  summary_area_ = area(this, "summaryArea");
  // The gap of 12 belongs to the area itself, so it disappears together with the hidden area.
  summary_area_->setContentsMargins(0, 12, 0, 0);
  summary_area_->hide();  // takes no room until a run has finished
  stack->addWidget(summary_area_);
  details_ = new DetailsPane(this);
  stack->addWidget(details_, 1);
  // Typing starts in the topic field, not in the header's first link.
  inputs_->topic_edit()->setFocus();
}

// Takes direct children only: deeper widgets die with their parents, and listing them too would
// delete them twice. The area's layout is no widget, so it survives for new content.
void MainWindow::clear_area(QWidget* area) {
  const auto children = area->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
  // Deleted at once: no area is cleared from inside one of its own children.
  for (QWidget* child : children) delete child;
}

void MainWindow::closeEvent(QCloseEvent* event) {
  // Without a handler each close is accepted. An ignored event leaves the window alive, since
  // deletion follows only an accepted one.
  if (close_handler_ && !close_handler_()) {
    event->ignore();
    return;
  }
  event->accept();
}

}  // namespace fendrel::app
