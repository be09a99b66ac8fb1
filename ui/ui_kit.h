// Pieces of the window kit that its own files share; private to ui/.
#pragma once

#include <QBoxLayout>
#include <QVBoxLayout>
#include <QWidget>

namespace fendrel::ui::detail_kit {

// Appends `block` as a full-width row of `parent`'s vertical stack.
inline void append_block(QWidget* parent, QWidget* block) {
  auto* box = qobject_cast<QBoxLayout*>(parent->layout());
  if (!box) {
    box = new QVBoxLayout(parent);
    box->setContentsMargins(0, 0, 0, 0);
    box->setSpacing(0);
  }
  box->addWidget(block);
}

}  // namespace fendrel::ui::detail_kit
