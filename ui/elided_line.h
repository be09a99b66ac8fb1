// A one-line label whose text may end in a long part, such as a folder path,
// that is shortened in the middle ("C:\Users\...\Calm piano") to fit the
// label's width, measured with the label's own font; the whole part is then
// its tooltip. Text without such a part is shown as it is. UI thread only.
#pragma once

#include <QLabel>
#include <QString>

namespace fendrel::ui {

class ElidedLine : public QLabel {
 public:
  explicit ElidedLine(QWidget* parent = nullptr);
  // `text` whole; `tail`, when `text` ends with it, is what may be shortened.
  void set_text(const QString& text, const QString& tail = {});
  const QString& full_text() const { return text_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void fit();

  QString text_;
  QString tail_;
};

}  // namespace fendrel::ui
