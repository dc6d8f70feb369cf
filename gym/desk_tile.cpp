#include "gym/desk_tile.hpp"

#include <QDateTime>

namespace gym {

wall_tile::TileText tile_text(const DeskState& desk, qint64 now_ms)
{
    const history::LiveRow& row = desk.row;
    const qint64 age_ms = std::max<qint64>(0, now_ms - desk.updated_ms);
    const bool ended = !row.outcome.isEmpty();
    if (ended && age_ms >= outcome_shown_for_ms) {
        wall_tile::TileText free;
        free.state = QStringLiteral("free");
        free.colour = wall_tile::colour_of(free.state);
        return free;
    }
    // Between rows the clocks go on as the desk's do, while it runs.
    const long gone_s = row.state == QLatin1String("running") && !ended ? long(age_ms / 1000) : 0;
    wall_tile::Wall wall;
    wall.climber = row.climber;
    wall.program = row.program;
    wall.state = row.state;
    wall.outcome = row.outcome;
    wall.step = row.step;
    wall.steps = row.steps;
    wall.step_label = row.step_label;
    wall.step_left_s = row.step_left_s - gone_s;
    wall.program_left_s = std::max(0L, row.program_left_s - gone_s);
    wall.program_s = row.program_s;
    if (row.steps > 0) {
        wall.target_speed = row.target_speed;
        wall.target_angle = row.target_angle;
    }
    wall.speed = row.speed;
    wall.distance_m = row.distance_m;
    wall_tile::TileText text = wall_tile::tile_text(wall);
    if (!ended && age_ms > news_ages_after_ms) {
        text.state = QStringLiteral("no news since %1")
                         .arg(QDateTime::fromMSecsSinceEpoch(desk.updated_ms).time().toString(QStringLiteral("HH:mm")));
        text.colour = wall_tile::colour_of(QString());
    }
    return text;
}

DeskTile::DeskTile(const QString& desk, QWidget* parent) : WallTile(desk, parent)
{
    setObjectName(QStringLiteral("wall-") + desk);
    setAccessibleName(QStringLiteral("Wall ") + desk);
}

void DeskTile::show_desk(const DeskState& desk, qint64 now_ms)
{
    show_text(tile_text(desk, now_ms));
}

void DeskTile::scale_to(int screen_height)
{
    set_least_clock_size(screen_height / 12);  // read from 5 m
}

}  // namespace gym
