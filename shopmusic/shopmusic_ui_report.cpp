/*
 * Shows a form for one track and sends what it holds from a worker thread. The constructor builds
 * the form, and Send runs _send, which copies the input and starts the thread. The answer comes
 * back through the parent window's callback, which sets that window's status and then calls _done
 * if the dialog still exists. _done closes the dialog or lets the user try again.
 */
#include "shopmusic/shopmusic_ui_report.h"

#include "base/text.h"
#include "shopmusic/pcserver.h"
#include "shopmusic/shopmusic_ui.h"
#include "shopmusic/shopmusic_ui_kit.h"
#include "ui/dialogs.h"
#include "ui/ui_common.h"

#include <QButtonGroup>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTextDocument>
#include <QVBoxLayout>

namespace fendrel::shopmusic {

namespace {

constexpr std::size_t REPORT_TITLE_CHARS = 80;

}  // namespace

using kit::detach;
using kit::row_layout;
using kit::title_or_key;

ReportWindow::ReportWindow(ShopMusicWindow* parent, Track track)
    : QDialog(parent), parent_(parent), track_(std::move(track)) {
  setObjectName(QStringLiteral("reportWindow"));
  // Closing also deletes the dialog, so it must be created with new, and code that may run later
  // needs a QPointer to it, as in _send.
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(QStringLiteral("Report a problem"));
  ui::set_background(this, ui::BG);
  ui::apply_icon(this);
  // Until it closes, the user can work only here.
  setWindowModality(Qt::ApplicationModal);

  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(0);
  QFrame* box = ui::card(this, QStringLiteral("What is wrong with this track?"));
  auto* box_stack = qobject_cast<QVBoxLayout*>(box->layout());

  auto* title_row = row_layout(12, 6, 12, 8, 0);
  title_ = ui::label(
      box, ui::qtext(text::left_chars(title_or_key(track_).toStdString(), REPORT_TITLE_CHARS)), 10,
      true, ui::INK);
  title_->setObjectName(QStringLiteral("reportTitle"));
  title_->setWordWrap(true);
  title_->setMaximumWidth(440);
  title_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  title_row->addWidget(title_, 1);
  box_stack->addLayout(title_row);

  reasons_ = new QButtonGroup(this);
  for (int i = 0; i < static_cast<int>(REPORT_REASONS.size()); ++i) {
    auto* choice = new QRadioButton(ui::qtext(REPORT_REASONS[i].label), box);
    choice->setObjectName(ui::qtext(REPORT_REASONS[i].code));
    choice->setFont(ui::ui_font(9));
    ui::set_text_color(choice, ui::INK);
    // The button's id is its index in REPORT_REASONS; reason() and set_reason() rely on that.
    reasons_->addButton(choice, i);
    auto* row = row_layout(16, 1, 12, 1, 0);
    row->addWidget(choice);
    row->addStretch(1);
    box_stack->addLayout(row);
  }
  // The group is exclusive, so from here on one reason stays chosen.
  reasons_->button(0)->setChecked(true);

  auto* hint_row = row_layout(12, 8, 12, 2, 0);
  QLabel* hint = ui::label(box, QStringLiteral("Anything else we should know? (optional)"), 8,
                           false, ui::MUTED);
  hint_row->addWidget(hint);
  box_stack->addLayout(hint_row);
  auto* note_row = row_layout(12, 0, 12, 12, 0);
  detail_ = new QPlainTextEdit(box);
  detail_->setObjectName(QStringLiteral("note"));
  // The hint stands above the pane's frame, not beside the pane: named here.
  detail_->setAccessibleName(hint->text());
  detail_->setFont(ui::ui_font(9));
  detail_->setFrameShape(QFrame::NoFrame);
  // Tab moves on to the next widget instead of typing a tab into the note.
  detail_->setTabChangesFocus(true);
  // With a line spacing of 15 and a document margin of 4, the minimum height is 3 * 15 + 2 * 4 + 2
  // = 55 pixels.
  const int line = detail_->fontMetrics().lineSpacing();
  // Three lines at least; the pane takes the height the dialog has to spare.
  detail_->setMinimumHeight(3 * line + 2 * static_cast<int>(detail_->document()->documentMargin()) +
                            2);
  detail_->setMinimumWidth(detail_->fontMetrics().averageCharWidth() * 52 / 2);
  // The 1-pixel LINE border around the pane.
  auto* frame = ui::bordered_box(box, ui::CARD, ui::LINE);
  auto* frame_layout = new QVBoxLayout(frame);
  frame_layout->setContentsMargins(1, 1, 1, 1);
  frame_layout->addWidget(detail_);
  note_row->addWidget(frame);
  box_stack->addLayout(note_row, 1);
  // setStretchFactor looks only among the layout's own entries, so it is given the box's parent,
  // not the box. Together with the stretch on the note row, this passes spare height down to the
  // pane.
  stack->setStretchFactor(box->parentWidget(), 1);

  auto* buttons = row_layout(14, 12, 14, 12, 8);
  send_btn_ = ui::make_button(QStringLiteral("&Send"), ui::ButtonStyle::Primary, this);
  send_btn_->setObjectName(QStringLiteral("send"));
  auto* cancel = ui::make_button(QStringLiteral("Cancel"), ui::ButtonStyle::Ghost, this);
  cancel->setObjectName(QStringLiteral("cancel"));
  buttons->addWidget(send_btn_);
  buttons->addStretch(1);
  buttons->addWidget(cancel);
  stack->addLayout(buttons);

  connect(send_btn_, &QPushButton::clicked, this, [this] { _send(); });
  connect(cancel, &QPushButton::clicked, this, [this] { close(); });
  // Enter in the dialog must not send by accident: only the button sends.
  send_btn_->setAutoDefault(false);
  cancel->setAutoDefault(false);

  ui::center(this, 500, 420);
  setFixedSize(500, 420);
}

// checkedId is -1 when nothing is checked; the first reason then stands in, so the index stays in
// range.
std::string ReportWindow::reason() const {
  const int id = reasons_->checkedId();
  return std::string(REPORT_REASONS[id >= 0 ? id : 0].code);
}

// A code that matches no reason leaves the choice as it was.
void ReportWindow::set_reason(std::string_view code) {
  for (int i = 0; i < static_cast<int>(REPORT_REASONS.size()); ++i)
    if (REPORT_REASONS[i].code == code) reasons_->button(i)->setChecked(true);
}

// Trims before cutting, so white space at the front does not use up the 500 characters.
std::string ReportWindow::note() const {
  return text::left_chars(detail_->toPlainText().trimmed().toStdString(), REPORT_NOTE_CHARS);
}

// The captures are evaluated here, on the UI thread, so the worker reads copies and not the
// widgets. The button goes off first so that a second click cannot send the report twice.
void ReportWindow::_send() {
  if (!parent_) return;
  send_btn_->setEnabled(false);
  // The answer goes to the shop-music window, which outlives a closed dialog.
  detach([track = track_, reason = reason(), note = note(), base = parent_->_service_base(),
          after = parent_->_safe_after(), dialog = QPointer<ReportWindow>(this),
          shop = parent_.data()] {
    const auto [ok, message] =
        pcserver::send_report(track.key.value_or(""), reason, note, track.as_meta(), base);
    after([shop, dialog, ok, message] {
      // The window's status is set in either case, because the user may have closed the dialog
      // before the answer came.
      shop->set_status(ui::qtext(message), !ok);
      if (dialog) dialog->_done(ok, ui::qtext(message));
    });
  });
}

// After a failure the form keeps its input and Send is enabled again, so the user can retry
// without retyping.
void ReportWindow::_done(bool ok, const QString& message) {
  if (ok) {
    close();
    return;
  }
  send_btn_->setEnabled(true);
  ui::dialogs::warning(this, message);
}

}  // namespace fendrel::shopmusic
