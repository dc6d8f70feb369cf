#pragma once

// One wall on the hall's board: the desk's name as the group's title, and
// its values, each a label a screen reader (and a test) finds by its
// accessible description.

#include "gym/live_feed.hpp"

#include <QGroupBox>
#include <QLabel>
#include <QProgressBar>

namespace gym {

// What a tile says of its desk at `now_ms`.
struct TileText {
    QString climber, program, state, step, step_left, program_left, speed, distance;
    QColor colour;
    int permille = 0;  // of the program done
};
TileText tile_text(const DeskState& desk, qint64 now_ms);

inline constexpr qint64 news_ages_after_ms = 10'000;  // a run under way writes its row every history::live_heartbeat
inline constexpr qint64 outcome_shown_for_ms = 60'000;

class DeskTile : public QGroupBox {
    Q_OBJECT
public:
    explicit DeskTile(const QString& desk, QWidget* parent = nullptr);

    void show_desk(const DeskState& desk, qint64 now_ms);
    // `screen_height` in pixels: the times left are a twelfth of it.
    void scale_to(int screen_height);

private:
    QLabel* value(const QString& description);

    QLabel *climber_, *program_, *state_, *step_, *step_left_, *program_left_, *speed_, *distance_;
    QProgressBar* bar_;
};

}  // namespace gym
