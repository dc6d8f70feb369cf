#include "gym/board_window.hpp"

#include <QDateTime>
#include <QHeaderView>
#include <QScreen>
#include <QShowEvent>
#include <QVBoxLayout>

namespace gym {

namespace {

QString hours_minutes(qint64 seconds)
{
    return QStringLiteral("%1:%2").arg(seconds / 3600).arg((seconds / 60) % 60, 2, 10, QLatin1Char('0'));
}

}  // namespace

BoardWindow::BoardWindow(const history::Location& location, QWidget* parent)
    : QWidget(parent), feed_(new LiveFeed(location))
{
    setWindowTitle(QStringLiteral("Tovrane gym"));
    auto* layout = new QVBoxLayout(this);
    server_ = new QLabel(this);
    server_->setObjectName(QStringLiteral("server"));
    server_->setAccessibleName(QStringLiteral("Server"));
    server_->setTextFormat(Qt::PlainText);
    server_->setStyleSheet(QStringLiteral("color: #c81020"));
    // A server's reason can be a long line: wrapped within the screen, never widening the board past it.
    server_->setWordWrap(true);
    server_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    server_->hide();
    walls_ = new QWidget(this);
    grid_ = new QGridLayout(walls_);
    week_ = new QTableWidget(0, 4, this);
    week_->setObjectName(QStringLiteral("week"));
    week_->setAccessibleName(QStringLiteral("This week"));
    week_->setHorizontalHeaderLabels(
        {QStringLiteral("Climber"), QStringLiteral("Distance"), QStringLiteral("Runs"), QStringLiteral("Time climbed")});
    week_->verticalHeader()->hide();
    week_->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    week_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    week_->setFocusPolicy(Qt::NoFocus);
    week_->setSelectionMode(QAbstractItemView::NoSelection);
    layout->addWidget(server_);
    layout->addWidget(walls_, 3);
    layout->addWidget(week_, 1);

    qRegisterMetaType<gym::BoardRead>();
    feed_->moveToThread(&feed_thread_);
    connect(&feed_thread_, &QThread::started, feed_, &LiveFeed::start);
    connect(&feed_thread_, &QThread::finished, feed_, &QObject::deleteLater);
    connect(feed_, &LiveFeed::read, this, &BoardWindow::show_board);
    connect(feed_, &LiveFeed::lost, this, &BoardWindow::show_lost);
    connect(&clock_, &QTimer::timeout, this, &BoardWindow::show_tiles);
    clock_.start(1000);
    feed_thread_.start();
}

BoardWindow::~BoardWindow()
{
    feed_thread_.quit();
    feed_thread_.wait();
}

int BoardWindow::columns_for(int desks)
{
    if (desks <= 1)
        return 1;
    if (desks <= 4)
        return 2;
    if (desks <= 9)
        return 3;
    return 4;
}

void BoardWindow::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    scale_to_screen();
}

void BoardWindow::scale_to_screen()
{
    if (const QScreen* shown_on = screen())
        screen_height_ = shown_on->size().height();
    for (DeskTile* tile : std::as_const(tiles_))
        tile->scale_to(screen_height_);
    QFont font = week_->font();
    font.setPixelSize(std::max(8, screen_height_ / 36));
    week_->setFont(font);
    server_->setFont(font);
}

void BoardWindow::show_board(const BoardRead& board)
{
    board_ = board;
    server_->hide();
    bool changed = false;
    for (const DeskState& desk : board_.desks)
        if (!tiles_.contains(desk.desk)) {
            auto* tile = new DeskTile(desk.desk, walls_);
            tile->scale_to(screen_height_);
            tiles_.insert(desk.desk, tile);
            changed = true;
        }
    if (changed)
        lay_out_tiles();
    for (DeskTile* tile : std::as_const(tiles_))
        tile->setEnabled(true);
    show_tiles();

    week_->setRowCount(int(board_.week.size()));
    for (int row = 0; row < int(board_.week.size()); ++row) {
        const ClimberWeek& climber = board_.week[std::size_t(row)];
        const QStringList cells{climber.climber, QStringLiteral("%1 m").arg(climber.metres, 0, 'f', 1),
                                QString::number(climber.runs), hours_minutes(climber.seconds)};
        for (int column = 0; column < cells.size(); ++column)
            week_->setItem(row, column, new QTableWidgetItem(cells[column]));
    }
}

void BoardWindow::show_lost(const QString& why)
{
    server_->setText(QStringLiteral("The server cannot be reached: %1. Trying again every %2 s; the walls show "
                                    "what they last said.")
                         .arg(why.isEmpty() ? QStringLiteral("no answer") : why)
                         .arg(LiveFeed::retry_every_ms / 1000));
    server_->show();
    for (DeskTile* tile : std::as_const(tiles_))
        tile->setEnabled(false);
}

void BoardWindow::show_tiles()
{
    const qint64 now_ms = QDateTime::currentMSecsSinceEpoch();
    for (const DeskState& desk : board_.desks)
        if (DeskTile* tile = tiles_.value(desk.desk))
            tile->show_desk(desk, now_ms);
}

void BoardWindow::lay_out_tiles()
{
    const int columns = columns_for(int(tiles_.size()));
    int index = 0;
    for (DeskTile* tile : std::as_const(tiles_)) {
        grid_->removeWidget(tile);
        grid_->addWidget(tile, index / columns, index % columns);
        ++index;
    }
}

}  // namespace gym
