#pragma once

// tovrane-gym's window: a tile a wall, laid out for 1 to 12 desks, and
// under them the week's table of climbers. It only shows: what it shows
// comes from the LiveFeed on a thread of its own.

#include "gym/desk_tile.hpp"
#include "gym/live_feed.hpp"

#include <QGridLayout>
#include <QLabel>
#include <QMap>
#include <QTableWidget>
#include <QThread>
#include <QTimer>
#include <QWidget>

namespace gym {

class BoardWindow : public QWidget {
    Q_OBJECT
public:
    explicit BoardWindow(const history::Location& location, QWidget* parent = nullptr);
    ~BoardWindow() override;

    // The columns of tiles for a number of desks: 1, 2, 2 for 3 and 4, 3 up to 9, 4 up to 12.
    static int columns_for(int desks);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void show_board(const BoardRead& board);
    void show_lost(const QString& why);
    void show_tiles();
    void lay_out_tiles();
    void scale_to_screen();

    QThread feed_thread_;
    LiveFeed* feed_;
    QLabel* server_;
    QWidget* walls_;
    QGridLayout* grid_;
    QTableWidget* week_;
    QTimer clock_;  // the tiles' clocks and ages go on between reads
    BoardRead board_;
    QMap<QString, DeskTile*> tiles_;
    int screen_height_ = 1080;
};

}  // namespace gym
