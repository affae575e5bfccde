/*
 * Small helpers over Qt fonts, widths and labels, each acting on its arguments alone.
 */
#include "console/stile.hpp"

#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>

namespace azk::console {

QFont monospazio(int punti) {
    QFont f("Consolas");
    // Qt silently substitutes a missing family, so the font actually resolved is compared with the
    // one requested.
    if (!QFontInfo(f).exactMatch()) f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    f.setPointSize(punti);
    return f;
}

void larghezza_in_caratteri(QWidget* w, int caratteri) {
    w->setFixedWidth(w->fontMetrics().averageCharWidth() * caratteri + 12);
}

void metti_testo(QLabel* label, const QString& text) {
    if (label->text() != text) label->setText(text);
}

}  // namespace azk::console
