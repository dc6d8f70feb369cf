#pragma once

// A value read from across a hall: its font takes the height it is given,
// and shrinks until the text fits the width. It never wraps; a text still too
// long at the smallest size allowed is elided, its whole text kept.

#include <QLabel>

namespace wall_tile {

class FitLabel : public QLabel {
public:
    // `share`: how much of the label's height a line of its text takes.
    explicit FitLabel(QWidget* parent, double share = 1.0);

    // QLabel's own setText would leave the font as it was: set the text here.
    void setText(const QString& text);
    // The smallest font size before the text is elided rather than shrunk.
    void set_least_size(int pixels);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void fit();
    int tallest_size(const QRect& room) const;

    double share_;
    int least_size_ = 8;
    QRect fitted_room_;  // the room tallest_ was found for
    int tallest_ = 0;
};

}  // namespace wall_tile
