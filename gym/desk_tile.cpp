#include "gym/desk_tile.hpp"

#include <QDateTime>
#include <QGridLayout>

namespace gym {

namespace {

QString clock(long seconds)
{
    seconds = std::max(0L, seconds);
    const long hours = seconds / 3600;
    const QString minutes_seconds
        = QStringLiteral("%1:%2").arg((seconds / 60) % 60, hours ? 2 : 1, 10, QLatin1Char('0')).arg(seconds % 60, 2, 10, QLatin1Char('0'));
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
    return QColor(0xc8, 0x10, 0x20);  // device lost, failed
}

void set_font_height(QWidget* widget, int pixels, bool bold = false)
{
    QFont font = widget->font();
    font.setPixelSize(std::max(8, pixels));
    font.setBold(bold);
    widget->setFont(font);
}

}  // namespace

TileText tile_text(const DeskState& desk, qint64 now_ms)
{
    const history::LiveRow& row = desk.row;
    const qint64 age_ms = std::max<qint64>(0, now_ms - desk.updated_ms);
    const bool ended = !row.outcome.isEmpty();
    TileText text;
    if (ended && age_ms >= outcome_shown_for_ms) {
        text.state = QStringLiteral("free");
        text.colour = QColor(0x60, 0x60, 0x60);
        return text;
    }
    text.climber = row.climber;
    text.program = row.program;
    text.step = row.steps ? QStringLiteral("step %1 of %2").arg(row.step).arg(row.steps)
                                + (row.step_label.isEmpty() ? QString() : QStringLiteral("  ") + row.step_label)
                          : QString();
    text.speed = row.speed ? QStringLiteral("%1 m/min").arg(*row.speed, 0, 'f', 1) : QStringLiteral("-");
    text.distance = QStringLiteral("%1 m").arg(row.distance_m, 0, 'f', 1);
    text.colour = colour_of(row.state);
    // Between rows the clocks go on as the desk's do, while it runs.
    const long gone_s = row.state == QLatin1String("running") && !ended ? long(age_ms / 1000) : 0;
    const long program_left_s = std::max(0L, row.program_left_s - gone_s);
    text.step_left = clock(row.step_left_s - gone_s);
    text.program_left = clock(program_left_s);
    if (row.program_s > 0)
        text.permille = int(std::clamp<qint64>(1000 - qint64(program_left_s) * 1000 / row.program_s, 0, 1000));
    if (ended)
        text.state = row.state == QLatin1String("ended") ? QStringLiteral("ended: %1").arg(row.outcome)
                                                          : QStringLiteral("%1: %2").arg(row.state, row.outcome);
    else if (age_ms > news_ages_after_ms) {
        text.state = QStringLiteral("no news since %1")
                         .arg(QDateTime::fromMSecsSinceEpoch(desk.updated_ms).time().toString(QStringLiteral("HH:mm")));
        text.colour = QColor(0x80, 0x80, 0x80);
    } else
        text.state = row.state;
    return text;
}

DeskTile::DeskTile(const QString& desk, QWidget* parent) : QGroupBox(desk, parent)
{
    setObjectName(QStringLiteral("wall-") + desk);
    setAccessibleName(QStringLiteral("Wall ") + desk);
    auto* grid = new QGridLayout(this);
    climber_ = value(QStringLiteral("Climber"));
    program_ = value(QStringLiteral("Program"));
    state_ = value(QStringLiteral("State"));
    step_ = value(QStringLiteral("Step"));
    step_left_ = value(QStringLiteral("Step time left"));
    program_left_ = value(QStringLiteral("Program time left"));
    speed_ = value(QStringLiteral("Speed"));
    distance_ = value(QStringLiteral("Distance"));
    bar_ = new QProgressBar(this);
    bar_->setRange(0, 1000);
    bar_->setTextVisible(false);
    bar_->setAccessibleName(QStringLiteral("Progress"));
    grid->addWidget(climber_, 0, 0);
    grid->addWidget(state_, 0, 1, Qt::AlignRight);
    grid->addWidget(program_, 1, 0, 1, 2);
    grid->addWidget(step_, 2, 0, 1, 2);
    grid->addWidget(step_left_, 3, 0);
    grid->addWidget(program_left_, 3, 1, Qt::AlignRight);
    grid->addWidget(speed_, 4, 0);
    grid->addWidget(distance_, 4, 1, Qt::AlignRight);
    grid->addWidget(bar_, 5, 0, 1, 2);
}

QLabel* DeskTile::value(const QString& description)
{
    auto* label = new QLabel(this);
    label->setAccessibleDescription(description);
    label->setTextFormat(Qt::PlainText);
    return label;
}

void DeskTile::show_desk(const DeskState& desk, qint64 now_ms)
{
    const TileText text = tile_text(desk, now_ms);
    climber_->setText(text.climber);
    program_->setText(text.program);
    state_->setText(text.state);
    step_->setText(text.step);
    step_left_->setText(text.step_left);
    program_left_->setText(text.program_left);
    speed_->setText(text.speed);
    distance_->setText(text.distance);
    bar_->setValue(text.permille);
    // The colour in the active groups only: a tile of a lost server is disabled, and greyed.
    QPalette palette = state_->palette();
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive})
        palette.setColor(group, QPalette::WindowText, text.colour);
    state_->setPalette(palette);
}

void DeskTile::scale_to(int screen_height)
{
    const int big = screen_height / 12;  // read from 5 m
    const int text = screen_height / 32;
    for (QLabel* label : {climber_, program_, step_, speed_, distance_})
        set_font_height(label, text);
    set_font_height(state_, text, true);
    set_font_height(step_left_, big, true);
    set_font_height(program_left_, big * 2 / 3);
    set_font_height(this, text, true);  // the desk's name, the tile's title
    bar_->setFixedHeight(std::max(4, screen_height / 120));
}

}  // namespace gym
