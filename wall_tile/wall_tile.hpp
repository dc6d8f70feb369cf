#pragma once

// One wall: who climbs which program, how the run stands, the step and its
// time left, the program's time left, speed and distance, and a thin bar of
// the program's progress. The hall's board shows one a desk; the workout
// window's wall view (F11) shows one filling the screen. Each value is a
// label a screen reader (and a test) finds by its accessible description.

#include "wall_tile/fit_label.hpp"

#include <QColor>
#include <QGroupBox>
#include <QProgressBar>
#include <QString>

#include <optional>

namespace wall_tile {

// What a wall is doing, as a desk's run has it.
struct Wall {
    QString climber;
    QString program;  // the program file's name
    QString state;    // running, paused, stopping, ended, device lost, failed; before a run, the window's own word
    QString outcome;  // once ended: the run's outcome word (finished, stopped...)
    int step = 0;     // from 1; 0 for none
    int steps = 0;
    QString step_label;
    long step_left_s = 0;
    long program_left_s = 0;
    long program_s = 0;                 // the whole program, for the bar
    std::optional<int> target_speed;    // the step's, as Harder and Easier left it
    std::optional<int> target_angle;
    QString next;                       // the next step, where the one showing knows it
    std::optional<double> speed;        // the last reading, m/min
    double distance_m = 0;              // climbed so far
};

// The tile's texts.
struct TileText {
    QString climber, program, state, step, target, step_left, program_left, next, speed, distance;
    QColor colour;     // the state's
    int permille = 0;  // of the program done
};
TileText tile_text(const Wall& wall);

// "1:15", "1:02:03".
QString clock_text(long seconds);
// The colour a state reads in: green running, amber paused, blue ended, red a fault, grey anything else.
QColor colour_of(const QString& state);

class WallTile : public QGroupBox {
    Q_OBJECT
public:
    // `name` is the desk's, the tile's title; empty for none.
    explicit WallTile(const QString& name, QWidget* parent = nullptr);

    void show_text(const TileText& text);
    // The step's time left never smaller than `pixels`, whatever the tile's size;
    // the other values share what is left.
    void set_least_clock_size(int pixels);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    FitLabel* value(const QString& description, const char* name, double share = 0.85);

    FitLabel *climber_, *state_, *program_, *step_, *target_, *step_left_, *program_left_, *next_, *speed_,
        *distance_;
    QProgressBar* bar_;
};

}  // namespace wall_tile
