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

// The largest size whose line fits the room's height, at the label's share of it.
int FitLabel::tallest_size(const QRect& room) const
{
    const int tall = std::max(1, int(room.height() * share_));
    // Font sizes and their line heights are close to proportional: one guess
    // from a trial size, then down a pixel at a time for what hinting rounds up.
    QFont font = this->font();
    font.setPixelSize(tall);
    int size = std::max(1, tall * tall / std::max(1, QFontMetrics(font).height()));
    for (; size > 1; --size) {
        font.setPixelSize(size);
        if (QFontMetrics(font).height() <= tall)
            break;
    }
    return size;
}

void FitLabel::fit()
{
    const QRect room = contentsRect();
    if (room.isEmpty())
        return;
    if (room != fitted_room_) {
        fitted_room_ = room;
        tallest_ = tallest_size(room);
    }
    const int tallest = std::max(least_size_, tallest_);
    // At the room's tallest size and still fitting (a clock's next second): nothing to measure again.
    if (font().pixelSize() == tallest && fontMetrics().horizontalAdvance(text()) <= room.width())
        return;
    QFont font = this->font();
    font.setPixelSize(tallest);
    const int advance = QFontMetrics(font).horizontalAdvance(text());
    int size = advance > room.width() ? std::max(least_size_, int(qint64(tallest) * room.width() / advance)) : tallest;
    for (; size > least_size_; --size) {
        font.setPixelSize(size);
        if (QFontMetrics(font).horizontalAdvance(text()) <= room.width())
            break;
    }
    font.setPixelSize(size);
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
