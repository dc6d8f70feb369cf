#pragma once

// One wall on the hall's board: the wall's tile, with the desk's name as its
// title, showing the desk's live row as it ages.

#include "gym/live_feed.hpp"
#include "wall_tile/wall_tile.hpp"

namespace gym {

// What a tile says of its desk at `now_ms`.
wall_tile::TileText tile_text(const DeskState& desk, qint64 now_ms);

inline constexpr qint64 news_ages_after_ms = 10'000;  // a run under way writes its row every history::live_heartbeat
inline constexpr qint64 outcome_shown_for_ms = 60'000;

class DeskTile : public wall_tile::WallTile {
    Q_OBJECT
public:
    explicit DeskTile(const QString& desk, QWidget* parent = nullptr);

    void show_desk(const DeskState& desk, qint64 now_ms);
    // `screen_height` in pixels: the step's time left is at least a twelfth of it.
    void scale_to(int screen_height);
};

}  // namespace gym
