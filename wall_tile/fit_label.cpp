#include "wall_tile/fit_label.hpp"

#include <QPainter>
#include <QStyle>

#include <algorithm>

namespace wall_tile {

FitLabel::FitLabel(QWidget* parent, double share) : QLabel(parent), share_(share)
{
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
    // The tile's layout gives each value its room; the value's font follows the
    // room, never the other way round, or a longer text would move the others.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
}

void FitLabel::setText(const QString& text)
{
    if (text == this->text())
        return;
    QLabel::setText(text);
    fit();
}

void FitLabel::set_least_size(int pixels)
{
    least_size_ = std::max(1, pixels);
    fit();
}

void FitLabel::resizeEvent(QResizeEvent* event)
{
    QLabel::resizeEvent(event);
    fit();
}

void FitLabel::fit()
{
    const QRect room = contentsRect();
    if (room.isEmpty())
        return;
    QFont font = this->font();
    const int tall = std::max(1, int(room.height() * share_));
    // Font sizes and their line heights and advances are close to
    // proportional: one guess from a trial size, then down a pixel at a time
    // for what hinting rounds up.
    font.setPixelSize(tall);
    const QFontMetrics trial(font);
    const int advance = trial.horizontalAdvance(text());
    int size = tall * tall / std::max(1, trial.height());
    if (advance > 0)
        size = std::min<int>(size, qint64(tall) * room.width() / advance);
    size = std::max(least_size_, size);
    for (;; --size) {
        font.setPixelSize(size);
        const QFontMetrics metrics(font);
        if (size <= least_size_ || (metrics.height() <= tall && metrics.horizontalAdvance(text()) <= room.width()))
            break;
    }
    if (font != this->font())
        setFont(font);
}

void FitLabel::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    const QRect room = contentsRect();
    const QString shown = fontMetrics().elidedText(text(), Qt::ElideRight, room.width());
    style()->drawItemText(&painter, room, int(alignment()), palette(), isEnabled(), shown, foregroundRole());
}

}  // namespace wall_tile
