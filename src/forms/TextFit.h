// SPDX-License-Identifier: LGPL-2.1-or-later
// Texts that must show whole in widgets whose sizes are fixed in twips. The forms were drawn for
// a face with Arial's widths (Liberation Sans here); a desktop that resolves the dialog font to a
// wider face (a bare Debian has only DejaVu Sans, about a tenth wider) would cut "Show
// Compression Button" to "Show Compression Butt".
#pragma once

#include <QList>
#include <QString>

class QLabel;
class QWidget;

namespace testgui {

struct CutText
{
    QWidget *widget;
    QString text;
    int neededPx;
    int availablePx;
};

// Every text of the form `root` that needs more width than it has, measured with the font each
// widget actually uses: labels, command buttons, check and option boxes, the entries of drop-down
// lists and frame titles. A widget that its frame cuts off has only the part that shows. The
// form's own widgets only: a hosted control lays out its inside itself.
QList<CutText> cutTexts(QWidget *root);

// Makes each cut text fit by lowering its widget's font a quarter point at a time, down to
// kSmallestFitPt at most; `autoSized` labels take their text's width after each step, as they did
// at the full size. Returns the texts that still do not fit (logged).
constexpr double kSmallestFitPt = 6.5;
QList<CutText> fitTexts(QWidget *root, const QList<QLabel *> &autoSized = {});

} // namespace testgui
