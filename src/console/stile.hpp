// What every tab of the window draws the same way: the monospaced font, entries as wide as a
// number of characters, labels that are laid out again only when their text changed.
//
// Threads: the window thread.
#pragma once

#include <QFont>
#include <QLabel>
#include <QString>
#include <QWidget>

namespace azk::console {

// Consolas where the system has it, else the system's fixed-width font, at `punti` points.
QFont monospazio(int punti);
// Fixes the widget's width to `caratteri` average characters of its font, frame and margins included.
void larghezza_in_caratteri(QWidget* w, int caratteri);
// Sets the label's text only when it differs: a tick sets texts many times a second.
void metti_testo(QLabel* label, const QString& text);

}  // namespace azk::console
