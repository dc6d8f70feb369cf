#include "wall_tile/wall_tile.hpp"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include <algorithm>

namespace wall_tile {

namespace {

// Each row's part of the tile's height: the step's time left is read first,
// from furthest away.
constexpr int who_part = 11, program_part = 9, step_part = 12, target_part = 10, clocks_part = 38, next_part = 10,
              readings_part = 11;
// The program's time left is the smaller clock, beside the step's.
constexpr double program_clock_share = 0.6;
constexpr double clock_share = 0.95;

}  // namespace

QString clock_text(long seconds)
{
    seconds = std::max(0L, seconds);
    const long hours = seconds / 3600;
    const QString minutes_seconds = QStringLiteral("%1:%2")
                                        .arg((seconds / 60) % 60, hours ? 2 : 1, 10, QLatin1Char('0'))
                                        .arg(seconds % 60, 2, 10, QLatin1Char('0'));
    return hours ? QStringLiteral("%1:%2").arg(hours).arg(minutes_seconds) : minutes_seconds;
}

QColor colour_of(const QString& state)
{
    if (state == QLatin1String("running"))
        return QColor(0x1b, 0x9e, 0x3e);
    if (state == QLatin1String("paused"))
        return QColor(0xd9, 0x8c, 0x00);
    if (state == QLatin1String("stopping"))
        return QColor(0xe0, 0x60, 0x10);
    if (state == QLatin1String("ended"))
        return QColor(0x20, 0x60, 0xc0);
    if (state == QLatin1String("device lost") || state == QLatin1String("failed")
        || state == QLatin1String("program has faults"))
        return QColor(0xc8, 0x10, 0x20);
    return QColor(0x60, 0x60, 0x60);
}

TileText tile_text(const Wall& wall)
{
    TileText text;
    text.climber = wall.climber;
    text.program = wall.program;
    if (wall.outcome.isEmpty())
        text.state = wall.state;
    else
        text.state = wall.state == QLatin1String("ended") ? QStringLiteral("ended: %1").arg(wall.outcome)
                                                           : QStringLiteral("%1: %2").arg(wall.state, wall.outcome);
    text.colour = colour_of(wall.state);
    if (wall.steps > 0) {
        text.step = QStringLiteral("step %1 of %2").arg(wall.step).arg(wall.steps)
            + (wall.step_label.isEmpty() ? QString() : QStringLiteral("  ") + wall.step_label);
        text.step_left = clock_text(wall.step_left_s);
        text.program_left = clock_text(wall.program_left_s);
    }
    if (wall.target_speed && wall.target_angle)
        text.target = QStringLiteral("target speed %1  angle %2").arg(*wall.target_speed).arg(*wall.target_angle);
    text.next = wall.next;
    text.speed = wall.speed ? QStringLiteral("%1 m/min").arg(*wall.speed, 0, 'f', 1) : QStringLiteral("-");
    text.distance = QStringLiteral("%1 m").arg(wall.distance_m, 0, 'f', 1);
    if (wall.program_s > 0)
        text.permille = int(std::clamp<qint64>(1000 - qint64(std::max(0L, wall.program_left_s)) * 1000 / wall.program_s,
                                               0, 1000));
    return text;
}

WallTile::WallTile(const QString& name, QWidget* parent) : QGroupBox(name, parent)
{
    climber_ = value(QStringLiteral("Climber"), "climber");
    state_ = value(QStringLiteral("State"), "state");
    program_ = value(QStringLiteral("Program"), "program");
    step_ = value(QStringLiteral("Step"), "step");
    target_ = value(QStringLiteral("This step's target"), "target");
    step_left_ = value(QStringLiteral("Step time left"), "step_time_left", clock_share);
    program_left_ = value(QStringLiteral("Program time left"), "program_time_left", program_clock_share);
    next_ = value(QStringLiteral("Next step"), "next_step");
    speed_ = value(QStringLiteral("Speed"), "speed");
    distance_ = value(QStringLiteral("Distance"), "distance");
    for (FitLabel* bold : {state_, step_left_}) {
        QFont font = bold->font();
        font.setBold(true);
        bold->setFont(font);
    }
    for (FitLabel* right : {state_, program_left_, distance_})
        right->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    bar_ = new QProgressBar(this);
    bar_->setRange(0, 1000);
    bar_->setTextVisible(false);
    bar_->setAccessibleName(QStringLiteral("Progress"));

    auto* rows = new QVBoxLayout(this);
    const auto pair = [rows](FitLabel* left, FitLabel* right, int part, int left_part, int right_part) {
        auto* row = new QHBoxLayout;
        row->addWidget(left, left_part);
        row->addWidget(right, right_part);
        rows->addLayout(row, part);
    };
    pair(climber_, state_, who_part, 1, 1);
    rows->addWidget(program_, program_part);
    rows->addWidget(step_, step_part);
    rows->addWidget(target_, target_part);
    pair(step_left_, program_left_, clocks_part, 3, 2);
    rows->addWidget(next_, next_part);
    pair(speed_, distance_, readings_part, 1, 1);
    rows->addWidget(bar_);
    target_->hide();
    next_->hide();
}

FitLabel* WallTile::value(const QString& description, const char* name, double share)
{
    auto* label = new FitLabel(this, share);
    label->setObjectName(QString::fromLatin1(name));
    label->setAccessibleDescription(description);
    QFont font = label->font();
    font.setBold(false);  // the title's weight is its own
    label->setFont(font);
    return label;
}

void WallTile::show_text(const TileText& text)
{
    climber_->setText(text.climber);
    program_->setText(text.program);
    state_->setText(text.state);
    step_->setText(text.step);
    target_->setText(text.target);
    target_->setVisible(!text.target.isEmpty());
    step_left_->setText(text.step_left);
    program_left_->setText(text.program_left);
    next_->setText(text.next);
    next_->setVisible(!text.next.isEmpty());
    speed_->setText(text.speed);
    distance_->setText(text.distance);
    bar_->setValue(text.permille);
    // The colour in the active groups only: a disabled tile (a lost server) is greyed.
    QPalette palette = state_->palette();
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive})
        palette.setColor(group, QPalette::WindowText, text.colour);
    state_->setPalette(palette);
}

void WallTile::set_least_clock_size(int pixels)
{
    step_left_->set_least_size(pixels);
    QFont font = step_left_->font();
    font.setPixelSize(pixels);
    step_left_->setMinimumHeight(int(QFontMetrics(font).height() / clock_share) + 1);
}

void WallTile::resizeEvent(QResizeEvent* event)
{
    // The title (the desk's name) as large as a value's line, and the bar thin whatever the font.
    QFont font = this->font();
    const int size = std::max(8, height() / 16);
    if (font.pixelSize() != size) {
        font.setPixelSize(size);
        font.setBold(true);
        setFont(font);
    }
    bar_->setFixedHeight(std::max(4, height() / 60));
    QGroupBox::resizeEvent(event);
}

}  // namespace wall_tile
