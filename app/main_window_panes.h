// The details pane of the main window: the "Details" caption and a read-only,
// word-wrapping text pane that keeps at most LOG_MAX_LINES lines, counted by
// line breaks (a text with two breaks of its own adds three lines); the
// oldest lines go first, so a long run cannot grow memory. (The window's
// progress block is ui::ProgressBlock, shared with the Shop music window.)
#pragma once

#include <QString>
#include <QStringList>
#include <QWidget>

class QPlainTextEdit;

namespace fendrel::app {

inline constexpr int LOG_MAX_LINES = 800;

class DetailsPane : public QWidget {
 public:
  explicit DetailsPane(QWidget* parent = nullptr);
  // Appends `text` as one or more lines (split at its line breaks), drops the
  // oldest lines beyond LOG_MAX_LINES and scrolls to the end.
  void append(const QString& text);
  // The same for a batch of texts (the lines workers sent since the last batch).
  void append_lines(const QStringList& texts);
  // From this many lines on, a batch rebuilds the pane instead of appending.
  static constexpr int REBUILD_FROM = 100;
  int line_count() const;
  QString text() const;
  QPlainTextEdit* pane() const { return pane_; }

 private:
  QPlainTextEdit* pane_ = nullptr;
};

}  // namespace fendrel::app
