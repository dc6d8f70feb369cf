#include "workout_window/workout_window.hpp"

#include "history/live.hpp"
#include "history/run_folder.hpp"
#include "protocol/protocol.hpp"
#include "wall_tile/wall_tile.hpp"
#include "workout_window/plan_chart.hpp"
#include "workout_window/settings.hpp"
#include "cli/termination.hpp"
#include "workout_window/climber_field.hpp"
#include "workout_window/training_history.hpp"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenuBar>
#include <QProcess>
#include <QPushButton>
#include <QResizeEvent>
#include <QScreen>
#include <QSettings>
#include <QShortcut>
#include <QSignalBlocker>
#include <QStandardPaths>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <exception>

namespace workout_window {

namespace {

using workout::clock_text;

QString clock(long seconds)
{
    return QString::fromStdString(clock_text(seconds));
}

QString step_text(const workout::Program& program, std::size_t k)
{
    return QString::fromStdString(workout::step_heading(program, k));
}

QString next_text(const workout::Program& program, std::size_t k)
{
    if (k + 1 >= program.steps.size())
        return QStringLiteral("next: the end, Stop");
    const workout::Step& next = program.steps[k + 1];
    return QStringLiteral("next: ") + step_text(program, k + 1)
        + QStringLiteral("  speed %1  angle %2").arg(next.speed).arg(next.angle);
}

const QString port_setting = QStringLiteral("port");
const QString cues_setting = QStringLiteral("sound cues");
// The window's size that the values' pixel sizes are given for.
constexpr double designed_width = 1000;
constexpr double designed_height = 760;
// The wall view's values fill a screen of this height at their pixel sizes.
constexpr double wall_height = 420;

QString red(const QString& what)
{
    return what + QStringLiteral(" { color: #c01010; }");
}

// A value the people at the machine read from a few metres away. A long text
// wraps at a word and never widens the window: the clocks keep their place.
QLabel* make_value(QWidget* parent, const char* name, const QString& what)
{
    auto* label = new QLabel(parent);
    label->setObjectName(QString::fromLatin1(name));
    label->setAccessibleDescription(what);
    QFont font = label->font();
    font.setBold(true);
    label->setFont(font);
    label->setWordWrap(true);
    label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

// "2 s ago", "3 min ago": how old the last reading is.
QString age_text(std::int64_t ms)
{
    const std::int64_t s = std::max<std::int64_t>(0, ms / 1000);
    if (s < 120)
        return QStringLiteral("%1 s ago").arg(s);
    if (s < 7200)
        return QStringLiteral("%1 min ago").arg(s / 60);
    return QStringLiteral("%1 h ago").arg(s / 3600);
}

struct StateLook {
    const char* text;
    const char* colours;  // the text's and the background's
};

StateLook look_of(WorkoutWindow::State state)
{
    using State = WorkoutWindow::State;
    switch (state) {
    case State::no_program: return {"no program", "color: #404040;"};
    case State::faults: return {"program has faults", "color: white; background: #c01010;"};
    case State::ready: return {"ready", "color: #404040;"};
    case State::running: return {"running", "color: white; background: #1a7f37;"};
    case State::paused: return {"paused", "color: black; background: #f0b400;"};
    case State::stopped: return {"stopped", "color: white; background: #505a66;"};
    case State::closed: return {"stopped: closing", "color: white; background: #505a66;"};
    case State::finished: return {"finished", "color: white; background: #1f5fbf;"};
    case State::lost: return {"device lost", "color: white; background: #c01010;"};
    case State::failed: return {"failed", "color: white; background: #c01010;"};
    }
    return {"", ""};
}

// Whether a held key presses its button again and again.
enum class Held { once, repeats };

// A button and its key, anywhere in the window. The key is a shortcut of
// the window's own: a button's shortcut is dropped whenever its text changes
// (Pause reads Resume while paused). A held key is one press unless `held`
// says it repeats: a held Next step must not skip the whole program.
QPushButton* make_button(QWidget* parent, const char* name, const QString& text, const QKeySequence& key,
                         const QString& tip, Held held = Held::once)
{
    auto* button = new QPushButton(text, parent);
    button->setObjectName(QString::fromLatin1(name));
    auto* shortcut = new QShortcut(key, parent->window());
    shortcut->setContext(Qt::WindowShortcut);
    shortcut->setAutoRepeat(held == Held::repeats);
    QObject::connect(shortcut, &QShortcut::activated, button, [button] {
        if (button->isEnabled())
            button->click();
    });
    button->setToolTip(tip + QStringLiteral(" (") + key.toString(QKeySequence::NativeText) + QStringLiteral(")"));
    QFont font = button->font();
    font.setPointSize(font.pointSize() + 4);
    button->setFont(font);
    button->setMinimumHeight(48);
    return button;
}

// tovrane-plot beside this program when it is there (a package, and the
// build tree, which links it there), else on PATH; empty when neither has it.
QString plot_program()
{
    const QString beside = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("tovrane-plot"));
    if (QFileInfo(beside).isExecutable())
        return beside;
    return QStandardPaths::findExecutable(QStringLiteral("tovrane-plot"));
}

}  // namespace

WorkoutWindow::WorkoutWindow(std::chrono::steady_clock::duration interval, port_field::PortLister list_ports)
    : interval_(interval), cues_(make_tone_sound())
{
    setObjectName(QStringLiteral("workout"));
    worker_ = new PortWorker(controls_, cli::signal_that_came);
    connect(worker_, &PortWorker::port_reported, this, &WorkoutWindow::port_reported);
    connect(worker_, &PortWorker::run_began, this, &WorkoutWindow::run_began);
    connect(worker_, &PortWorker::step_reported, this, &WorkoutWindow::step_began);
    connect(worker_, &PortWorker::sample_taken, this, &WorkoutWindow::sampled);
    connect(worker_, &PortWorker::progress_reported, this, &WorkoutWindow::progress);
    connect(worker_, &PortWorker::plan_reported, this, &WorkoutWindow::plan_changed);
    connect(worker_, &PortWorker::line_said, this, &WorkoutWindow::said);
    connect(worker_, &PortWorker::run_ended, this, &WorkoutWindow::run_ended);
    worker_->moveToThread(&thread_);
    thread_.start();

    training_ = new TrainingHistory(this);
    connect(training_, &TrainingHistory::open_run, this, &WorkoutWindow::show_in_plot);
    connect(training_, &TrainingHistory::said, this, &WorkoutWindow::history_said);
    connect(training_, &TrainingHistory::unsaid, this, [this](const QString& line) {
        for (QListWidgetItem* item : failures_->findItems(line, Qt::MatchExactly))
            delete item;
        failures_->setVisible(failures_->count() > 0);
    });
    connect(training_->climber_field(), &ClimberField::climber_changed, this, &WorkoutWindow::show_title);

    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);
    port_row_ = new QWidget(central);
    auto* port_row = new QHBoxLayout(port_row_);
    port_row->setContentsMargins(0, 0, 0, 0);
    auto* port_label = new QLabel(QStringLiteral("Port:"), port_row_);
    port_ = new QLineEdit(port_row_);
    port_->setObjectName(QStringLiteral("port"));
    port_->setAccessibleName(QStringLiteral("Port"));
    port_label->setBuddy(port_);
    port_field::add_port_list(*port_, std::move(list_ports));
    connect_ = make_button(port_row_, "connect", QStringLiteral("Connect"), QKeySequence(Qt::CTRL | Qt::Key_K),
                           QStringLiteral("Open the serial port"));
    connect(connect_, &QPushButton::clicked, this, &WorkoutWindow::connect_port);
    connect(port_, &QLineEdit::returnPressed, this, &WorkoutWindow::connect_port);
    port_row->addWidget(port_label);
    port_row->addWidget(port_, 1);
    port_row->addWidget(connect_);
    auto* climber_label = new QLabel(QStringLiteral("C&limber:"), port_row_);
    climber_label->setBuddy(training_->climber_field());
    port_row->addWidget(climber_label);
    port_row->addWidget(training_->climber_field());
    setTabOrder(connect_, training_->climber_field());
    layout->addWidget(port_row_);

    plan_ = new PlanChart(central);
    plan_->setObjectName(QStringLiteral("plan"));
    layout->addWidget(plan_, 1);
    values_ = build_values();
    layout->addWidget(values_);
    controls_row_ = build_controls();
    layout->addWidget(controls_row_);

    // What went wrong during a run stays here, in red, until the next Start.
    failures_ = new QListWidget(central);
    failures_->setObjectName(QStringLiteral("failures"));
    failures_->setAccessibleName(QStringLiteral("Failures during the run"));
    failures_->setStyleSheet(red(QStringLiteral("QListWidget")));
    failures_->setMaximumHeight(140);
    failures_->setWordWrap(true);
    failures_->hide();
    scaled_.emplace_back(failures_, 15);
    layout->addWidget(failures_);
    status_ = make_value(central, "status", QStringLiteral("Status"));
    scaled_.emplace_back(status_, 16);
    layout->addWidget(status_);
    summary_ = make_value(central, "summary", QStringLiteral("Summary"));
    scaled_.emplace_back(summary_, 14);
    summary_->hide();
    layout->addWidget(summary_);
    errors_ = new QListWidget(central);
    errors_->setObjectName(QStringLiteral("errors"));
    errors_->setAccessibleName(QStringLiteral("Errors"));
    errors_->setAccessibleDescription(QStringLiteral("Errors"));
    errors_->hide();
    layout->addWidget(errors_);
    setCentralWidget(central);
    build_menu();

    connect(&watcher_, &QFileSystemWatcher::fileChanged, this, &WorkoutWindow::file_changed);
    QCoreApplication::instance()->installEventFilter(this);
    reading_age_.setInterval(1000);
    connect(&reading_age_, &QTimer::timeout, this, &WorkoutWindow::show_reading_age);
    auto* wall = new QShortcut(QKeySequence(Qt::Key_F11), this);
    wall->setAutoRepeat(false);  // a held F11 is one switch, not a flicker
    connect(wall, &QShortcut::activated, this, [this] { show_wall_view(!wall_view_); });

    // The last port that connected, for a window opened from a file manager.
    port_->setText(workout_settings()->value(port_setting).toString());
    show_title();
    set_status(port_->text().isEmpty()
                   ? QStringLiteral("Open a program (Ctrl+O); a port is needed: type or choose the machine's port "
                                    "(Alt+Down), then Connect (Ctrl+K)")
                   : QStringLiteral("Open a program (Ctrl+O) and connect to the machine (Ctrl+K)"));
    set_state(State::no_program);
    show_program_values();
    update_controls();
    scale_values();
}

WorkoutWindow::~WorkoutWindow()
{
    if (running_)
        controls_.press(runner::Press::stop);
    worker_->post([worker = worker_] { worker->close(); });
    thread_.quit();
    thread_.wait();
    delete worker_;
}

QWidget* WorkoutWindow::build_values()
{
    auto* values = new QWidget(this);
    auto* grid = new QGridLayout(values);
    state_label_ = make_value(values, "state", QStringLiteral("State"));
    state_label_->setAlignment(Qt::AlignCenter);
    state_label_->setMargin(4);
    state_label_->setWordWrap(false);
    state_label_->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Preferred);
    step_label_ = make_value(values, "step", QStringLiteral("Step"));
    target_ = make_value(values, "target", QStringLiteral("This step's target"));
    offset_label_ = make_value(values, "offset", QStringLiteral("Harder or Easier"));
    step_left_ = make_value(values, "step_time_left", QStringLiteral("Step time left"));
    program_left_ = make_value(values, "program_time_left", QStringLiteral("Program time left"));
    next_step_ = make_value(values, "next_step", QStringLiteral("Next step"));
    speed_ = make_value(values, "speed", QStringLiteral("Speed"));
    length_ = make_value(values, "length", QStringLiteral("Length"));
    // The clocks take the room their text needs; the rest wraps in what is left.
    for (QLabel* clock : {step_left_, program_left_}) {
        clock->setWordWrap(false);
        clock->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Preferred);
        clock->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    }
    scaled_.insert(scaled_.end(), {{state_label_, 34}, {step_label_, 28}, {target_, 26}, {offset_label_, 26},
                                   {step_left_, 40}, {program_left_, 24}, {next_step_, 18}, {speed_, 26},
                                   {length_, 26}});
    grid->addWidget(state_label_, 0, 0);
    grid->addWidget(step_label_, 0, 1, 1, 2);
    // The offset takes only its own few characters: the target has the rest of the row.
    offset_label_->setWordWrap(false);
    offset_label_->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Preferred);
    auto* target_row = new QHBoxLayout;
    target_row->addWidget(target_, 1);
    target_row->addWidget(offset_label_);
    grid->addLayout(target_row, 1, 0, 1, 3);
    grid->addWidget(step_left_, 0, 3, 2, 1);
    grid->addWidget(next_step_, 2, 0, 1, 3);
    grid->addWidget(program_left_, 2, 3);
    grid->addWidget(speed_, 3, 0, 1, 2);
    grid->addWidget(length_, 3, 2, 1, 2);
    for (int column = 0; column < 3; ++column)
        grid->setColumnStretch(column, 1);
    set_value(offset_label_, QString());
    set_value(speed_, QStringLiteral("speed -"));
    set_value(length_, QStringLiteral("length -"));
    return values;
}

QWidget* WorkoutWindow::build_controls()
{
    auto* controls = new QWidget(this);
    auto* row = new QHBoxLayout(controls);
    start_ = make_button(controls, "start", QStringLiteral("Start"), QKeySequence(Qt::CTRL | Qt::Key_Return),
                         QStringLiteral("Start the program"));
    pause_ = make_button(controls, "pause", QStringLiteral("Pause"), QKeySequence(Qt::CTRL | Qt::Key_P),
                         QStringLiteral("Stop the machine and hold the clocks; Resume goes on"));
    stop_ = make_button(controls, "stop", QStringLiteral("Stop"), QKeySequence(Qt::Key_Escape),
                        QStringLiteral("Stop the machine and end the program"));
    next_ = make_button(controls, "next", QStringLiteral("Next step"), QKeySequence(Qt::CTRL | Qt::Key_Right),
                        QStringLiteral("Go on to the next step now"));
    harder_ = make_button(controls, "harder", QStringLiteral("Harder"), QKeySequence(Qt::CTRL | Qt::Key_Up),
                          QStringLiteral("One speed up, for this step and the rest"), Held::repeats);
    easier_ = make_button(controls, "easier", QStringLiteral("Easier"), QKeySequence(Qt::CTRL | Qt::Key_Down),
                          QStringLiteral("One speed down, for this step and the rest"), Held::repeats);
    connect(start_, &QPushButton::clicked, this, &WorkoutWindow::start);
    connect(stop_, &QPushButton::clicked, this, [this] { press(runner::Press::stop); });
    connect(pause_, &QPushButton::clicked, this,
            [this] { press(paused_ ? runner::Press::resume : runner::Press::pause); });
    connect(next_, &QPushButton::clicked, this, [this] { press(runner::Press::next_step); });
    connect(harder_, &QPushButton::clicked, this, [this] { press(runner::Press::harder); });
    connect(easier_, &QPushButton::clicked, this, [this] { press(runner::Press::easier); });
    for (QPushButton* button : {start_, pause_, stop_, next_, harder_, easier_})
        row->addWidget(button);
    return controls;
}

void WorkoutWindow::build_menu()
{
    QMenu* file = menuBar()->addMenu(QStringLiteral("&File"));
    open_action_ = file->addAction(QStringLiteral("&Open..."), this, &WorkoutWindow::open_program);
    open_action_->setObjectName(QStringLiteral("open"));
    open_action_->setShortcut(QKeySequence::Open);
    QAction* history = file->addAction(QStringLiteral("&History..."), training_, &TrainingHistory::show_history);
    history->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_H));
    file->addAction(QStringLiteral("&Export (FIT)..."), this, [this] { training_->export_fit(run_folder_); });
    file->addSeparator();
    QAction* quit = file->addAction(QStringLiteral("&Quit"), this, &QWidget::close);
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    QMenu* view = menuBar()->addMenu(QStringLiteral("&View"));
    QAction* wall = view->addAction(QStringLiteral("&Wall view (F11)"), this, [this] { show_wall_view(!wall_view_); });
    wall->setObjectName(QStringLiteral("wall_view"));
    sound_cues_ = view->addAction(QStringLiteral("&Sound cues"));
    sound_cues_->setObjectName(QStringLiteral("sound_cues"));
    sound_cues_->setCheckable(true);
    sound_cues_->setChecked(workout_settings()->value(cues_setting, true).toBool());
    sound_cues_->setToolTip(QStringLiteral("A short tone 3, 2 and 1 s before each step changes, a long one at the end"));
    cues_.set_enabled(sound_cues_->isChecked());
    connect(sound_cues_, &QAction::toggled, this, [this](bool on) {
        cues_.set_enabled(on);
        workout_settings()->setValue(cues_setting, on);
    });
    // The audio system is asked about its devices only when the menu opens
    // or a run begins, never at start-up.
    connect(view, &QMenu::aboutToShow, this, &WorkoutWindow::show_sound_cues_entry);
    // The window holds the actions too: their keys work in the wall view,
    // where the menu bar is hidden.
    addActions(file->actions());
    addActions(view->actions());
}

// With no audio device the cues cannot be heard: the entry says so and is
// off, and the choice made in it is kept for when a device is back.
void WorkoutWindow::show_sound_cues_entry()
{
    const bool heard = cues_.has_output();
    const QSignalBlocker keep_the_choice(sound_cues_);
    sound_cues_->setEnabled(heard);
    sound_cues_->setChecked(heard && workout_settings()->value(cues_setting, true).toBool());
    sound_cues_->setText(heard ? QStringLiteral("&Sound cues") : QStringLiteral("&Sound cues: off, no audio device"));
    cues_.set_enabled(sound_cues_->isChecked());
}

// A screen reader hears a value again only when its text changes.
void WorkoutWindow::set_value(QLabel* label, const QString& text)
{
    if (label->text() == text && label->accessibleName() == text)
        return;
    label->setText(text);
    label->setAccessibleName(text);
}

void WorkoutWindow::set_status(const QString& text, bool alarm)
{
    set_value(status_, text);
    const QString style = alarm ? QStringLiteral("color: #c01010;") : QString();
    if (status_->styleSheet() != style)
        status_->setStyleSheet(style);
}

void WorkoutWindow::set_state(State state)
{
    state_ = state;
    const StateLook look = look_of(state);
    set_value(state_label_, QString::fromLatin1(look.text));
    state_label_->setStyleSheet(QStringLiteral("QLabel { %1 }").arg(QLatin1String(look.colours)));
    show_wall();
}

// The run in the words and numbers of a desk's live row, so that the wall
// view says what the hall's board says of the same run.
wall_tile::Wall WorkoutWindow::wall() const
{
    wall_tile::Wall wall;
    wall.climber = training_->climber_field()->climber();
    if (!program_path_.isEmpty())
        wall.program = QFileInfo(program_path_).fileName();
    const bool ended = !running_ && !ended_state_.isEmpty()
        && (state_ == State::stopped || state_ == State::closed || state_ == State::finished || state_ == State::failed
            || state_ == State::lost);
    wall.state = ended ? ended_state_ : QString::fromLatin1(look_of(state_).text);
    if (ended)
        wall.outcome = ended_outcome_;
    if (!program_ || shown_.steps.empty())
        return wall;
    const std::size_t k = std::min(step_, shown_.steps.size() - 1);
    const workout::Step& step = shown_.steps[k];
    wall.step = int(k) + 1;
    wall.steps = int(shown_.steps.size());
    wall.step_label = QString::fromStdString(workout::step_title(step));
    wall.target_speed = step.speed;
    wall.target_angle = step.angle;
    wall.next = next_text(shown_, k);
    wall.program_s = shown_.total_seconds;
    const bool run_shown = running_ || ended;
    wall.step_left_s = run_shown ? step_left_s_ : shown_.steps[0].duration_seconds;
    wall.program_left_s = run_shown ? program_left_s_ : shown_.total_seconds;
    wall.speed = speed_read_;
    wall.distance_m = distance_m_;
    return wall;
}

void WorkoutWindow::show_wall()
{
    if (wall_view_ && wall_tile_)
        wall_tile_->show_text(wall_tile::tile_text(wall()));
}

// The step's own target as the run has it, and what Harder and Easier added.
void WorkoutWindow::show_targets()
{
    if (!program_ || shown_.steps.empty()) {
        set_value(target_, QString());
        set_value(offset_label_, QString());
        return;
    }
    const std::size_t k = std::min(step_, shown_.steps.size() - 1);
    const workout::Step& step = shown_.steps[k];
    set_value(target_, QStringLiteral("target speed %1  angle %2").arg(step.speed).arg(step.angle));
    // What Harder and Easier have made of the plan's speed, as the runner sends it.
    const int offset = k < program_->steps.size() ? step.speed - program_->steps[k].speed : 0;
    set_value(offset_label_, offset == 0 ? QString() : QStringLiteral("%1%2").arg(offset > 0 ? "+" : "").arg(offset));
}

// Once the machine no longer climbs, speed and length are the last reading, with its age.
void WorkoutWindow::show_reading_age()
{
    const bool climbing = running_ && !paused_ && !device_lost_;
    if (climbing || !reading_ms_) {
        reading_age_.stop();
        return;
    }
    const QString age = QStringLiteral(" (last reading, ") + age_text(QDateTime::currentMSecsSinceEpoch() - *reading_ms_)
        + QStringLiteral(")");
    set_value(speed_, last_speed_ + age);
    set_value(length_, last_length_ + age);
    if (!reading_age_.isActive())
        reading_age_.start();
}

// What the history could not do stays listed, as a run's failures do.
void WorkoutWindow::history_said(const QString& line, bool failed)
{
    if (failed)
        add_failure(line);
    else
        set_status(line);
}

void WorkoutWindow::add_failure(const QString& line)
{
    failures_->addItem(line);
    failures_->scrollToBottom();
    failures_->show();
}

// Font sizes follow the window's size; the wall view's fill the screen.
void WorkoutWindow::scale_values(QSize window)
{
    const double fit = std::min(window.width() / designed_width, window.height() / designed_height);
    const double scale = wall_view_ ? window.height() / wall_height : std::clamp(fit, 0.6, 3.0);
    for (const auto& [widget, pixels] : scaled_) {
        const int size = std::max(9, static_cast<int>(std::lround(pixels * scale)));
        if (widget->font().pixelSize() == size)
            continue;
        QFont font = widget->font();
        font.setPixelSize(size);
        widget->setFont(font);
    }
}

void WorkoutWindow::resizeEvent(QResizeEvent* event)
{
    QMainWindow::resizeEvent(event);
    scale_values();
}

void WorkoutWindow::show_wall_view(bool on)
{
    if (on == wall_view_)
        return;
    wall_view_ = on;
    // Made when first asked for: a window that never shows it pays nothing for it.
    if (on && !wall_tile_) {
        const history::Location& location = training_->location();
        wall_tile_ = new wall_tile::WallTile(location.shared() ? location.user : QString(), centralWidget());
        wall_tile_->setObjectName(QStringLiteral("wall_tile"));
        wall_tile_->setAccessibleName(QStringLiteral("Wall view"));
        auto* layout = static_cast<QVBoxLayout*>(centralWidget()->layout());
        layout->insertWidget(layout->indexOf(values_), wall_tile_, 1);
    }
    for (QWidget* part : std::initializer_list<QWidget*>{menuBar(), port_row_, plan_, values_, controls_row_})
        part->setVisible(!on);
    if (wall_tile_)
        wall_tile_->setVisible(on);
    show_wall();
    summary_->setVisible(!on && !summary_->text().isEmpty());
    errors_->setVisible(!on && errors_->count() > 0);
    if (on) {
        // Leaving the wall view brings back the window as it was: its place and
        // size, maximised or full screen.
        before_wall_view_ = {windowState(), isMaximized() || isFullScreen() ? normalGeometry() : geometry()};
        // Where no window manager does it, the window takes the screen itself;
        // set after the state, the geometry would take the state back.
        setGeometry(screen()->geometry());
        showFullScreen();
        scale_values();
        return;
    }
    if (before_wall_view_.state & Qt::WindowFullScreen) {
        scale_values();  // it stays full screen, as it was
        return;
    }
    // The values at the window's own size first, and the window's smallest
    // size worked out again from them (the inner layouts' pending requests,
    // then the window's own): the wall view's would stretch the window past
    // its own size.
    scale_values(before_wall_view_.geometry.size());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    layout()->invalidate();
    layout()->activate();
    showNormal();
    setGeometry(before_wall_view_.geometry);
    if (before_wall_view_.state & Qt::WindowMaximized)
        showMaximized();
}

void WorkoutWindow::load(const QString& path)
{
    if (running_)
        return;
    program_path_ = path;
    if (!watcher_.files().isEmpty())
        watcher_.removePaths(watcher_.files());
    watcher_.addPath(path);
    summary_->hide();
    read_program_file();
}

// Reads the program file as it is now and shows its plan, or its faults;
// false for faults.
bool WorkoutWindow::read_program_file()
{
    const QString& path = program_path_;
    errors_->clear();
    errors_->hide();
    QFile file(path);
    QStringList faults;
    if (!file.open(QIODevice::ReadOnly)) {
        faults << path + QStringLiteral(": cannot read it: ") + file.errorString();
    } else {
        const QByteArray bytes = file.readAll();
        program_text_ = QString::fromUtf8(bytes);
        try {
            program_ = workout::parse_program(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())),
                                              path.toStdString());
        } catch (const workout::ProgramError& error) {
            for (const std::string& message : error.messages())
                faults << QString::fromStdString(message);
        }
    }
    show_title();
    if (!faults.isEmpty()) {
        program_.reset();
        errors_->addItems(faults);
        errors_->setVisible(!wall_view_);
        plan_->show_faults(faults.size());
        set_status(faults.first(), true);
        set_state(State::faults);
        show_program_values();
        update_controls();
        return false;
    }
    shown_ = *program_;
    step_ = 0;
    plan_->show_plan(*program_);
    set_state(State::ready);
    set_status(QStringLiteral("%1 steps, %2, planned distance %3 m")
                   .arg(program_->steps.size())
                   .arg(clock(program_->total_seconds),
                        QString::fromStdString(workout::distance_text(program_->distance_m)))
               + (open_ ? QString()
                        : QStringLiteral("; a port is needed to start: choose the machine's port (Alt+Down), then "
                                         "Connect (Ctrl+K)")));
    show_program_values();
    update_controls();
    return true;
}

void WorkoutWindow::file_changed()
{
    // An editor that saves by renaming leaves the watch on a file that is gone.
    if (!watcher_.files().contains(program_path_) && QFileInfo::exists(program_path_))
        watcher_.addPath(program_path_);
    if (running_)
        changed_during_run_ = true;
    else
        load(program_path_);
}

void WorkoutWindow::show_program_values()
{
    show_targets();
    if (!program_ || shown_.steps.empty()) {
        set_value(step_label_, errors_->count() > 0 ? QStringLiteral("the program has faults: listed below")
                                                    : QStringLiteral("no program"));
        set_value(step_left_, QStringLiteral("-"));
        set_value(program_left_, QStringLiteral("-"));
        set_value(next_step_, QStringLiteral("-"));
        return;
    }
    if (running_)
        return;
    set_value(step_label_, step_text(shown_, 0));
    set_value(step_left_, clock(shown_.steps[0].duration_seconds));
    set_value(program_left_, QStringLiteral("program ") + clock(shown_.total_seconds));
    set_value(next_step_, next_text(shown_, 0));
}

void WorkoutWindow::open_program()
{
    const QString path = QFileDialog::getOpenFileName(this, QStringLiteral("Open a workout program"),
                                                      program_path_.isEmpty() ? QDir::homePath()
                                                                              : QFileInfo(program_path_).path(),
                                                      QStringLiteral("Workout programs (*.program);;All files (*)"));
    if (!path.isEmpty())
        load(path);
}

// A run shows in tovrane-plot with its journal.
void WorkoutWindow::show_in_plot(const QString& folder_path)
{
    const QDir folder(folder_path);
    const QString plot = plot_program();
    if (plot.isEmpty()) {
        add_failure(QStringLiteral("cannot show ") + folder.path()
                    + QStringLiteral(": tovrane-plot is neither beside tovrane-workout nor on PATH"));
        return;
    }
    QProcess process;
    process.setProgram(plot);
    process.setArguments({folder.filePath(QStringLiteral("record.csv")), QStringLiteral("--journal"),
                          folder.filePath(QStringLiteral("journal.csv"))});
    if (!process.startDetached())
        add_failure(QStringLiteral("cannot start ") + plot + QStringLiteral(" to show ") + folder.path()
                    + QStringLiteral(": ") + process.errorString());
}

// The program's file and who climbs, as the task bar shows the window.
void WorkoutWindow::show_title()
{
    QString title = training_->climber_field()->climber() + QStringLiteral(" - Tovrane workout");
    if (!program_path_.isEmpty())
        title.prepend(QFileInfo(program_path_).fileName() + QStringLiteral(" - "));
    setWindowTitle(title);
    show_wall();
}

void WorkoutWindow::set_port(const QString& name)
{
    port_->setText(name);
}

void WorkoutWindow::connect_port()
{
    if (running_)
        return;
    const QString name = port_->text();
    connecting_to_ = name;
    set_status(QStringLiteral("connecting to ") + name + QStringLiteral("..."));
    worker_->post([worker = worker_, name] { worker->open(name); });
}

void WorkoutWindow::start()
{
    // A signal's end is decided (exit_status_): a Start key taken up in the
    // same pass of the event loop would begin a run as the window is torn
    // down, its worker thread still opening the run when main returns.
    if (running_ || !program_ || !open_ || exit_status_)
        return;
    // What runs is what the file says now, checked as at load.
    const QString loaded = program_text_;
    if (!read_program_file())
        return;
    const bool changed = program_text_ != loaded;
    running_ = true;
    paused_ = false;
    device_lost_ = false;
    changed_during_run_ = false;
    step_ = 0;
    shown_ = *program_;
    set_value(summary_, QString());
    summary_->hide();
    failures_->clear();
    failures_->hide();
    reading_ms_.reset();
    set_value(speed_, QStringLiteral("speed -"));
    set_value(length_, QStringLiteral("length -"));
    step_left_s_ = shown_.steps.empty() ? 0 : shown_.steps[0].duration_seconds;
    program_left_s_ = shown_.total_seconds;
    speed_read_.reset();
    length_read_.reset();
    distance_m_ = 0;
    ended_state_.clear();
    ended_outcome_.clear();
    controls_.clear();
    cues_.begin();
    if (workout_settings()->value(cues_setting, true).toBool())
        show_sound_cues_entry();
    set_state(State::running);
    show_targets();
    set_status(changed ? QStringLiteral("starting the program as the file now says it...")
                       : QStringLiteral("starting..."));
    update_controls();
    RunRequest request{*program_, program_path_, program_text_, interval_, training_->climber_field()->climber()};
    // At a gym's desk the run keeps its live row on the shared server, for the hall's board.
    if (training_->location().shared())
        request.live = training_->location();
    worker_->post([worker = worker_, request] { worker->run(request); });
}

void WorkoutWindow::press(runner::Press press)
{
    if (!running_)
        return;
    controls_.press(press);
    if (press == runner::Press::stop && !stop_pressed_ms_)
        stop_pressed_ms_ = QDateTime::currentMSecsSinceEpoch();
    switch (press) {
    case runner::Press::stop: set_status(QStringLiteral("stopping...")); break;
    case runner::Press::pause: set_status(QStringLiteral("pausing...")); break;
    case runner::Press::resume: set_status(QStringLiteral("resuming...")); break;
    default: break;
    }
}

void WorkoutWindow::update_controls()
{
    start_->setEnabled(program_ && open_ && !running_);
    stop_->setEnabled(running_);
    // With the device lost only Stop is left: the program does not resume.
    const bool climbing = running_ && !device_lost_;
    pause_->setEnabled(climbing);
    pause_->setText(paused_ ? QStringLiteral("Resume") : QStringLiteral("Pause"));
    next_->setEnabled(climbing && !paused_);
    harder_->setEnabled(climbing);
    easier_->setEnabled(climbing);
    connect_->setEnabled(!running_);
    port_->setEnabled(!running_);
    // The run keeps the name it started with. A text field with the focus
    // also passes every key through the input method first, and X's compose
    // method reads its table at the first key it sees: 40 ms before Esc's Stop.
    training_->climber_field()->setEnabled(!running_);
    open_action_->setEnabled(!running_);
}

bool WorkoutWindow::eventFilter(QObject* watched, QEvent* event)
{
    // Esc in a dialog, a menu or any other window of the program: the
    // machine stops first, then that window does what Esc does there (a
    // dialog closes). The key is offered to the focused widget as a
    // shortcut's override before it is pressed, once for each parent while
    // none takes it; taking it here makes it one Stop, and leaves the key
    // press itself to the widget. In this window Stop's own key does it.
    if (running_ && event->type() == QEvent::ShortcutOverride) {
        const auto* key = static_cast<QKeyEvent*>(event);
        const auto* widget = qobject_cast<QWidget*>(watched);
        if (key->key() == Qt::Key_Escape && (!widget || widget->window() != this)) {
            if (!key->isAutoRepeat())
                press(runner::Press::stop);
            event->accept();
            return true;
        }
        // A text field with the focus (the Climber field, the port) takes
        // Ctrl+Right, Ctrl+Up and Ctrl+Down for its cursor, and the run's
        // keys would do nothing. Left unaccepted, the key goes to its button.
        const bool run_key = key->modifiers() == Qt::ControlModifier
            && (key->key() == Qt::Key_Right || key->key() == Qt::Key_Up || key->key() == Qt::Key_Down
                || key->key() == Qt::Key_P);
        if (run_key && widget && widget->window() == this) {
            event->ignore();
            return true;
        }
    }
    return QMainWindow::eventFilter(watched, event);
}

void WorkoutWindow::end_with(int status)
{
    exit_status_ = status;
    if (running_) {
        close_when_ended_ = true;
        set_status(QStringLiteral("ended by a signal: stopping..."), true);
        return;
    }
    QCoreApplication::exit(status);
}

void WorkoutWindow::closeEvent(QCloseEvent* event)
{
    if (!running_) {
        event->accept();
        return;
    }
    // Stop first, then the window closes: a question nobody answers would leave the machine climbing.
    close_when_ended_ = true;
    controls_.press(runner::Press::close);
    if (!stop_pressed_ms_)
        stop_pressed_ms_ = QDateTime::currentMSecsSinceEpoch();
    set_status(QStringLiteral("stopping, then closing..."));
    event->ignore();
}

void WorkoutWindow::port_reported(bool open, const QString& said)
{
    open_ = open;
    if (open && !connecting_to_.isEmpty())
        workout_settings()->setValue(port_setting, connecting_to_);
    // A program's fault stays in sight until it is mended.
    if (open && errors_->count() > 0)
        set_status(errors_->item(0)->text(), true);
    else
        set_status(said, !open);
    update_controls();
}

void WorkoutWindow::run_began(const QString& folder)
{
    run_folder_ = folder;
    plan_->begin_run(QDir(folder).filePath(QStringLiteral("record.csv")));
}

void WorkoutWindow::step_began(std::size_t step, const workout::Program& program, const runner::Progress& progress)
{
    step_ = step;
    shown_ = program;
    plan_->step_began(step, program, progress);
    set_value(step_label_, step_text(program, step));
    set_value(next_step_, next_text(program, step));
    show_targets();
    this->progress(progress);
}

void WorkoutWindow::sampled(const runner::Sample& sample)
{
    last_speed_ = sample.speed.empty() ? QStringLiteral("speed (no reading)")
                                       : QStringLiteral("speed ") + QString::fromStdString(sample.speed)
                                             + QStringLiteral(" m/min");
    last_length_ = sample.length.empty() ? QStringLiteral("length (no reading)")
                                         : QStringLiteral("length ") + QString::fromStdString(sample.length)
                                               + QStringLiteral(" m");
    reading_ms_ = QDateTime::currentMSecsSinceEpoch();
    set_value(speed_, last_speed_);
    set_value(length_, last_length_);
    plan_->read_record();
    // The distance climbed as a desk's live row counts it: the rises of the
    // length counter, which wraps from 20.99 m to 0.
    bool read = false;
    const double speed = QString::fromStdString(sample.speed).toDouble(&read);
    speed_read_ = read ? std::optional<double>(speed) : std::nullopt;
    const double length = QString::fromStdString(sample.length).toDouble(&read);
    if (read) {
        if (length_read_)
            distance_m_ += protocol::length_rise(*length_read_, length);
        length_read_ = length;
    }
    show_wall();
}

void WorkoutWindow::progress(const runner::Progress& progress)
{
    if (!running_ || device_lost_)
        return;
    if (progress.device_lost) {
        device_lost_ = true;
        set_state(State::lost);
        set_status(QStringLiteral("the device was lost: it is opened again for up to 10 s, and Stop goes out if it "
                                  "comes back"),
                   true);
        update_controls();
        show_reading_age();
        return;
    }
    set_value(step_left_, clock(progress.step_left_s));
    set_value(program_left_, QStringLiteral("program ") + clock(progress.program_left_s));
    step_left_s_ = progress.step_left_s;
    program_left_s_ = progress.program_left_s;
    plan_->progress(progress);
    cues_.follow(progress);
    if (progress.paused != paused_) {
        paused_ = progress.paused;
        set_state(paused_ ? State::paused : State::running);
        update_controls();
        show_reading_age();
    }
    set_status(paused_ ? QStringLiteral("paused: the machine is stopped; Resume goes on")
                       : QStringLiteral("running ") + step_text(shown_, progress.step));
    show_wall();
}

void WorkoutWindow::plan_changed(const workout::Program& program)
{
    shown_ = program;
    plan_->plan_changed(program);
    set_value(next_step_, next_text(shown_, step_));
    show_targets();
    show_wall();
}

void WorkoutWindow::said(const QString& line)
{
    add_failure(line);
}

void WorkoutWindow::run_ended(const runner::Ending& ending, const Summary& summary)
{
    running_ = false;
    paused_ = false;
    // A run that could not begin sent nothing and has no summary to keep.
    if (!summary.run.folder.isEmpty())
        training_->keep(summary.run);
    using runner::Outcome;
    const State state = ending.outcome == Outcome::lost                   ? State::lost
        : !ending.stop_sent || ending.outcome == Outcome::late || ending.outcome == Outcome::no_reply
            || ending.outcome == Outcome::failed                          ? State::failed
        : ending.outcome == Outcome::finished                             ? State::finished
        : close_when_ended_ && !exit_status_                              ? State::closed
                                                                          : State::stopped;
    const bool alarm = state == State::lost || state == State::failed || !ending.stop_answered;
    // As the desk's live row ends: a run whose Stop did not go out has failed, whatever ended it.
    ended_state_ = ending.stop_sent ? history::ended_state(ending.outcome) : QStringLiteral("failed");
    ended_outcome_ = QString::fromLatin1(runner::outcome_word(ending.outcome));
    // Its clocks as the run left them, as the live row keeps them: only a run
    // that ran to its end reads 0:00 and 0:00.
    if (ending.outcome == Outcome::finished) {
        step_left_s_ = 0;
        program_left_s_ = 0;
    }
    set_state(state);
    if (state == State::finished) {
        set_value(step_left_, clock(0));
        set_value(program_left_, QStringLiteral("program ") + clock(0));
    }
    // Stop where it was asked for, else where the runner ended the climb:
    // Stop's reply can take a second, and a lost device ten.
    const std::int64_t climb_ended_ms = !ending.steps.empty() && ending.steps.back().ended_ms != 0
        ? ending.steps.back().ended_ms
        : QDateTime::currentMSecsSinceEpoch();
    plan_->end_run(stop_pressed_ms_.value_or(climb_ended_ms), ending.steps_done, ending.stop_sent);
    stop_pressed_ms_.reset();
    cues_.end(ending.outcome == Outcome::finished);
    show_reading_age();
    // The end's own line is the status; what went wrong before it stays listed.
    for (QListWidgetItem* item : failures_->findItems(QString::fromStdString(ending.said), Qt::MatchExactly))
        delete item;
    failures_->setVisible(failures_->count() > 0);
    QString said = ending.outcome == runner::Outcome::finished && ending.stop_answered
        ? QStringLiteral("the program finished; Stop sent and answered")
        : QString::fromStdString(ending.said);
    if (said.isEmpty())
        said = summary.run.ended_said;
    if (changed_during_run_ && !close_when_ended_) {
        changed_during_run_ = false;
        const bool good = read_program_file();
        said += good ? QStringLiteral("; the program file changed during the run and is read again")
                     : QStringLiteral("; the program file changed during the run and now has faults: listed below");
        set_state(state);
    }
    set_status(said, alarm);
    if (!summary.run.ended_said.isEmpty()) {
        set_value(summary_, (summary.not_kept.isEmpty() ? QString() : QStringLiteral("NOT KEPT (") + summary.not_kept
                                                                          + QStringLiteral("): "))
                                + history::summary_text(summary.run).trimmed().replace('\n', QStringLiteral("; ")));
        summary_->setStyleSheet(summary.not_kept.isEmpty() ? QString() : red(QStringLiteral("QLabel")));
        summary_->setVisible(!wall_view_);
    }
    update_controls();
    if (close_when_ended_) {
        if (exit_status_)
            QCoreApplication::exit(*exit_status_);
        else
            close();
    }
}

}  // namespace workout_window
