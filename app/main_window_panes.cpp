#include "app/main_window_panes.h"

#include "ui/ui_common.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextDocument>
#include <QVBoxLayout>

#include <algorithm>

namespace fendrel::app {

DetailsPane::DetailsPane(QWidget* parent) : QWidget(parent) {
  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(0);

  auto* caption = new QLabel(QStringLiteral("Details"), this);
  caption->setFont(ui::ui_font(9));
  ui::set_text_color(caption, ui::MUTED);
  caption->setContentsMargins(16, 12, 0, 2);
  stack->addWidget(caption);

  auto* frame = new QWidget(this);
  auto* inner = new QVBoxLayout(frame);
  inner->setContentsMargins(14, 0, 14, 14);
  // Flat, white, with a 1-pixel LINE border drawn around the pane.
  QFrame* border = ui::bordered_box(frame, QStringLiteral("#FFFFFF"), ui::LINE);
  auto* border_layout = new QVBoxLayout(border);
  border_layout->setContentsMargins(1, 1, 1, 1);
  inner->addWidget(border);
  pane_ = new QPlainTextEdit(border);
  pane_->setObjectName(QStringLiteral("details"));
  pane_->setAccessibleName(caption->text());
  pane_->setReadOnly(true);
  pane_->setUndoRedoEnabled(false);
  pane_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  pane_->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  pane_->setFont(ui::mono_font(9));
  // One block per line: the document itself drops the oldest beyond the cap.
  pane_->setMaximumBlockCount(LOG_MAX_LINES);
  pane_->setFrameShape(QFrame::NoFrame);
  pane_->document()->setDocumentMargin(6);
  QPalette colors = pane_->palette();
  colors.setColor(QPalette::Base, QColor("#FFFFFF"));
  colors.setColor(QPalette::Text, QColor(ui::INK));
  pane_->setPalette(colors);
  pane_->setMinimumHeight(pane_->fontMetrics().lineSpacing() * 4);
  border_layout->addWidget(pane_);
  ui::show_focus_ring(pane_);  // read-only: no caret to show the keyboard is here
  stack->addWidget(frame, 1);
}

void DetailsPane::append(const QString& text) {
  pane_->appendPlainText(text);
  auto* bar = pane_->verticalScrollBar();
  bar->setValue(bar->maximum());
}

void DetailsPane::append_lines(const QStringList& texts) {
  if (texts.isEmpty()) return;
  const QStringList lines = texts.join(u'\n').split(u'\n');
  if (lines.size() < REBUILD_FROM) {
    append(lines.join(u'\n'));
    return;
  }
  // Many lines at once: rebuilding the pane from the newest LOG_MAX_LINES
  // costs a fraction of appending them and trimming the oldest one by one.
  QStringList kept;
  const QTextDocument* doc = pane_->document();
  if (line_count() > 0) {
    for (QTextBlock b = doc->lastBlock(); b.isValid() && kept.size() + lines.size() < LOG_MAX_LINES;
         b = b.previous())
      kept.prepend(b.text());
  }
  kept += lines.mid(std::max<qsizetype>(0, lines.size() - LOG_MAX_LINES));
  pane_->setPlainText(kept.join(u'\n'));
  auto* bar = pane_->verticalScrollBar();
  bar->setValue(bar->maximum());
}

int DetailsPane::line_count() const {
  const QTextDocument* doc = pane_->document();
  // An untouched pane holds one empty block, which is no line.
  if (doc->blockCount() == 1 && doc->firstBlock().text().isEmpty()) return 0;
  return doc->blockCount();
}

QString DetailsPane::text() const {
  return pane_->toPlainText();
}

}  // namespace fendrel::app
