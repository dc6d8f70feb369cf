#include "workout_window/workout_window.hpp"

#include "workout_window/climber_field.hpp"
#include "workout_window/plan_chart.hpp"
#include "workout_window/termination.hpp"
#include "workout_window/training_history.hpp"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenuBar>
#include <QProcess>
#include <QPushButton>
#include <QShortcut>
#include <QStandardPaths>
#include <QVBoxLayout>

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
    const std::string title = workout::step_title(program.steps[k]);
    return QStringLiteral("step %1 of %2").arg(k + 1).arg(program.steps.size())
        + (title.empty() ? QString() : QStringLiteral("  ") + QString::fromStdString(title));
}

QString next_text(const workout::Program& program, std::size_t k)
{
    if (k + 1 >= program.steps.size())
        return QStringLiteral("next: the end, Stop");
    const workout::Step& next = program.steps[k + 1];
    return QStringLiteral("next: ") + step_text(program, k + 1)
        + QStringLiteral("  speed %1  angle %2").arg(next.speed).arg(next.angle);
}

// A value the people at the machine read from a few metres away.
QLabel* make_value(QWidget* parent, const char* name, const QString& what, int point_size)
{
    auto* label = new QLabel(parent);
    label->setObjectName(QString::fromLatin1(name));
    label->setAccessibleDescription(what);
    QFont font = label->font();
    font.setPointSize(point_size);
    font.setBold(true);
    label->setFont(font);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

// A button and its key, anywhere in the window. The key is a shortcut of
// the window's own: a button's shortcut is dropped whenever its text changes
// (Pause reads Resume while paused).
QPushButton* make_button(QWidget* parent, const char* name, const QString& text, const QKeySequence& key,
                         const QString& tip)
{
    auto* button = new QPushButton(text, parent);
    button->setObjectName(QString::fromLatin1(name));
    auto* shortcut = new QShortcut(key, parent->window());
    shortcut->setContext(Qt::WindowShortcut);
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

// tovrane-plot beside this program when it is there (a build tree, a
// package), else as the system finds it.
QString plot_program()
{
    const QString beside = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("tovrane-plot"));
    return QFileInfo(beside).isExecutable() ? beside : QStringLiteral("tovrane-plot");
}

}  // namespace

WorkoutWindow::WorkoutWindow(std::chrono::steady_clock::duration interval, port_field::PortLister list_ports)
    : interval_(interval)
{
    setObjectName(QStringLiteral("workout"));
    Reports reports{
        [this](bool open, const QString& said) { port_reported(open, said); },
        [this](const QString& folder) { run_began(folder); },
        [this](std::size_t k, const workout::Program& program, const runner::Progress& p) { step_began(k, program, p); },
        [this](const runner::Sample& sample) { sampled(sample); },
        [this](const runner::Progress& p) { progress(p); },
        [this](const workout::Program& program) {
            shown_ = program;
            plan_->plan_changed(program);
            set_value(next_step_, next_text(shown_, step_));
        },
        [this](const QString& line) { said(line); },
        [this](const runner::Ending& ending, const Summary& summary) { run_ended(ending, summary); },
    };
    worker_ = new PortWorker(*this, std::move(reports), controls_, signal_that_came);
    worker_->moveToThread(&thread_);
    thread_.start();

    training_ = new TrainingHistory(this);
    connect(training_, &TrainingHistory::open_run, this, &WorkoutWindow::show_in_plot);
    connect(training_, &TrainingHistory::said, this, &WorkoutWindow::set_status);
    connect(training_->climber_field(), &ClimberField::climber_changed, this, &WorkoutWindow::show_title);

    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);
    auto* port_row = new QHBoxLayout;
    auto* port_label = new QLabel(QStringLiteral("Port:"), central);
    port_ = new QLineEdit(central);
    port_->setObjectName(QStringLiteral("port"));
    port_->setAccessibleName(QStringLiteral("Port"));
    port_label->setBuddy(port_);
    port_field::add_port_list(*port_, std::move(list_ports));
    connect_ = make_button(central, "connect", QStringLiteral("Connect"), QKeySequence(Qt::CTRL | Qt::Key_K),
                           QStringLiteral("Open the serial port"));
    connect(connect_, &QPushButton::clicked, this, &WorkoutWindow::connect_port);
    connect(port_, &QLineEdit::returnPressed, this, &WorkoutWindow::connect_port);
    port_row->addWidget(port_label);
    port_row->addWidget(port_, 1);
    port_row->addWidget(connect_);
    auto* climber_label = new QLabel(QStringLiteral("C&limber:"), central);
    climber_label->setBuddy(training_->climber_field());
    port_row->addWidget(climber_label);
    port_row->addWidget(training_->climber_field());
    setTabOrder(connect_, training_->climber_field());
    layout->addLayout(port_row);

    plan_ = new PlanChart(central);
    plan_->setObjectName(QStringLiteral("plan"));
    layout->addWidget(plan_, 1);
    layout->addWidget(build_values());
    layout->addWidget(build_controls());

    status_ = make_value(central, "status", QStringLiteral("Status"), 12);
    status_->setWordWrap(true);
    layout->addWidget(status_);
    summary_ = make_value(central, "summary", QStringLiteral("Summary"), 11);
    summary_->setWordWrap(true);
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

    show_title();
    set_status(QStringLiteral("Open a program (Ctrl+O) and connect to the machine"));
    show_program_values();
    update_controls();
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
    step_label_ = make_value(values, "step", QStringLiteral("Step"), 22);
    step_left_ = make_value(values, "step_time_left", QStringLiteral("Step time left"), 28);
    program_left_ = make_value(values, "program_time_left", QStringLiteral("Program time left"), 18);
    next_step_ = make_value(values, "next_step", QStringLiteral("Next step"), 14);
    speed_ = make_value(values, "speed", QStringLiteral("Speed"), 22);
    length_ = make_value(values, "length", QStringLiteral("Length"), 22);
    grid->addWidget(step_label_, 0, 0, 1, 2);
    grid->addWidget(step_left_, 0, 2);
    grid->addWidget(next_step_, 1, 0, 1, 2);
    grid->addWidget(program_left_, 1, 2);
    grid->addWidget(speed_, 2, 0);
    grid->addWidget(length_, 2, 1);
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
                          QStringLiteral("One speed up, for this step and the rest"));
    easier_ = make_button(controls, "easier", QStringLiteral("Easier"), QKeySequence(Qt::CTRL | Qt::Key_Down),
                          QStringLiteral("One speed down, for this step and the rest"));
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
    QAction* open = file->addAction(QStringLiteral("&Open..."), this, &WorkoutWindow::open_program);
    open->setShortcut(QKeySequence::Open);
    QAction* history = file->addAction(QStringLiteral("&History..."), training_, &TrainingHistory::show_history);
    history->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_H));
    file->addAction(QStringLiteral("&Export (FIT)..."), this, [this] { training_->export_fit(run_folder_); });
    file->addSeparator();
    QAction* quit = file->addAction(QStringLiteral("&Quit"), this, &QWidget::close);
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
}

void WorkoutWindow::set_value(QLabel* label, const QString& text)
{
    label->setText(text);
    label->setAccessibleName(text);
}

void WorkoutWindow::set_status(const QString& text, bool alarm)
{
    set_value(status_, text);
    status_->setStyleSheet(alarm ? QStringLiteral("color: #c01010;") : QString());
}

void WorkoutWindow::load(const QString& path)
{
    if (running_)
        return;
    program_path_ = path;
    if (!watcher_.files().isEmpty())
        watcher_.removePaths(watcher_.files());
    watcher_.addPath(path);
    errors_->clear();
    errors_->hide();
    summary_->hide();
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
        errors_->show();
        plan_->show_plan({});
        set_status(faults.first(), true);
        show_program_values();
        update_controls();
        return;
    }
    shown_ = *program_;
    step_ = 0;
    plan_->show_plan(*program_);
    set_status(QStringLiteral("%1 steps, %2, planned distance %3 m")
                   .arg(program_->steps.size())
                   .arg(clock(program_->total_seconds),
                        QString::fromStdString(workout::distance_text(program_->distance_m))));
    show_program_values();
    update_controls();
}

void WorkoutWindow::file_changed()
{
    // An editor that saves by renaming leaves the watch on a file that is gone.
    if (!watcher_.files().contains(program_path_) && QFileInfo::exists(program_path_))
        watcher_.addPath(program_path_);
    if (!running_)
        load(program_path_);
}

void WorkoutWindow::show_program_values()
{
    if (!program_ || shown_.steps.empty()) {
        set_value(step_label_, QStringLiteral("no program"));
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
    if (!QProcess::startDetached(plot_program(), {folder.filePath(QStringLiteral("record.csv")), QStringLiteral("--journal"),
                                                  folder.filePath(QStringLiteral("journal.csv"))}))
        set_status(QStringLiteral("cannot start tovrane-plot to show ") + folder.path(), true);
}

// The program's file and who climbs, as the task bar shows the window.
void WorkoutWindow::show_title()
{
    QString title = training_->climber_field()->climber() + QStringLiteral(" - Tovrane workout");
    if (!program_path_.isEmpty())
        title.prepend(QFileInfo(program_path_).fileName() + QStringLiteral(" - "));
    setWindowTitle(title);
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
    set_status(QStringLiteral("connecting to ") + name + QStringLiteral("..."));
    worker_->post([worker = worker_, name] { worker->open(name); });
}

void WorkoutWindow::start()
{
    if (running_ || !program_ || !open_)
        return;
    running_ = true;
    paused_ = false;
    step_ = 0;
    shown_ = *program_;
    summary_->hide();
    controls_.clear();
    set_status(QStringLiteral("starting..."));
    update_controls();
    const RunRequest request{*program_, program_path_, program_text_, interval_};
    worker_->post([worker = worker_, request] { worker->run(request); });
}

void WorkoutWindow::press(runner::Press press)
{
    if (!running_)
        return;
    controls_.press(press);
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
    pause_->setEnabled(running_);
    pause_->setText(paused_ ? QStringLiteral("Resume") : QStringLiteral("Pause"));
    next_->setEnabled(running_ && !paused_);
    harder_->setEnabled(running_);
    easier_->setEnabled(running_);
    connect_->setEnabled(!running_);
    port_->setEnabled(!running_);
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
    controls_.press(runner::Press::stop);
    set_status(QStringLiteral("stopping, then closing..."));
    event->ignore();
}

void WorkoutWindow::port_reported(bool open, const QString& said)
{
    open_ = open;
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
    training_->run_began(folder);
    plan_->begin_run(QDir(folder).filePath(QStringLiteral("record.csv")));
}

void WorkoutWindow::step_began(std::size_t step, const workout::Program& program, const runner::Progress& progress)
{
    step_ = step;
    shown_ = program;
    plan_->step_began(step, program, progress);
    set_value(step_label_, step_text(program, step));
    set_value(next_step_, next_text(program, step));
    this->progress(progress);
}

void WorkoutWindow::sampled(const runner::Sample& sample)
{
    set_value(speed_, sample.speed.empty() ? QStringLiteral("speed (no reading)")
                                           : QStringLiteral("speed ") + QString::fromStdString(sample.speed)
                                                 + QStringLiteral(" m/min"));
    set_value(length_, sample.length.empty() ? QStringLiteral("length (no reading)")
                                             : QStringLiteral("length ") + QString::fromStdString(sample.length)
                                                   + QStringLiteral(" m"));
    plan_->read_record();
}

void WorkoutWindow::progress(const runner::Progress& progress)
{
    if (!running_)
        return;
    set_value(step_left_, clock(progress.step_left_s));
    set_value(program_left_, QStringLiteral("program ") + clock(progress.program_left_s));
    plan_->progress(progress);
    if (progress.paused != paused_) {
        paused_ = progress.paused;
        update_controls();
    }
    set_status(paused_ ? QStringLiteral("paused: the machine is stopped; Resume goes on")
                       : QStringLiteral("running ") + step_text(shown_, progress.step));
}

void WorkoutWindow::said(const QString& line)
{
    set_status(line, true);
}

void WorkoutWindow::run_ended(const runner::Ending& ending, const Summary& summary)
{
    running_ = false;
    paused_ = false;
    plan_->end_run();
    training_->run_ended(run_folder_);
    const bool alarm = !ending.stop_sent || !ending.stop_answered || ending.outcome == runner::Outcome::lost;
    QString said = ending.outcome == runner::Outcome::finished && ending.stop_answered
        ? QStringLiteral("the program finished; Stop sent and answered")
        : QString::fromStdString(ending.said);
    if (said.isEmpty())
        said = summary.ended;
    set_status(said, alarm);
    if (!summary.ended.isEmpty()) {
        set_value(summary_, summary_text(summary).trimmed().replace('\n', QStringLiteral("; ")));
        summary_->show();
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
