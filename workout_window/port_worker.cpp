/*
 * Runs programs on the serial port and leaves each run that began in a folder of its own. Work
 * posted by the window calls open, close or run; run makes the folder, record and journal, then
 * hands this object to the runner as its observer, whose methods turn what they hear into signals
 * through report. Rows and the closing work go to one writer in the order posted, so the summary
 * is made after the rows before it.
 */
#include "workout_window/port_worker.hpp"

#include "history/run_folder.hpp"
#include "history/run_keeping.hpp"
#include "link/journal.hpp"
#include "link/serial_link.hpp"
#include "link/durable_file.hpp"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <utility>

namespace workout_window {

// reports_ has to be initialised before to_maker_, which is taken from it; ser_ is a child so that
// it moves to the worker's thread along with it.
PortWorker::PortWorker(runner::Controls& controls, int (*ending_signal)())
    : controls_(controls), ending_signal_(ending_signal), reports_(std::make_unique<history::ReplyQueue>()),
      to_maker_(reports_->poster()), ser_(this), work_(this)
{
    serial_link::configure_port(ser_);
    serial_link::enable_interrupts();
    writer_ = std::make_shared<serial_link::BackgroundWriter>(
        "the run's files", [this](const std::string& line) { said(line); });
}

void PortWorker::post(std::function<void()> work)
{
    work_.poster()(std::move(work));
}

// Set by open and set again after a run, so that a port lost while idle is reported closed, with
// what to press.
void PortWorker::watch_for_loss_between_runs()
{
    serial_link::on_port_lost(ser_, [this](const std::string& message) {
        report(&PortWorker::port_reported, false, QString::fromStdString(message + "; press Connect once it is back"));
    });
}

void PortWorker::open(const QString& name)
{
    // Closing first lets a new port be opened over an open one. port_ changes only once the new
    // one has opened, so a failure leaves the former name.
    serial_link::close_port(ser_);
    watch_for_loss_between_runs();
    try {
        serial_link::open_port(ser_, name);
        port_ = name;
        report(&PortWorker::port_reported, true, QStringLiteral("connected to ") + name);
    } catch (const std::exception& failure) {
        report(&PortWorker::port_reported, false, QString::fromStdString(failure.what()));
    }
}

void PortWorker::close()
{
    serial_link::close_port(ser_);
}

// A press or a signal that came as Start was taken up belongs to this run:
// nothing here clears it.
void PortWorker::run(const RunRequest& request)
{
    // Declared outside the try so that the catch can tell whether a folder was made and has to go.
    QString folder;
    try {
        folder = history::make_run_folder(request.program_path, request.program_text);
        const QString record = QDir(folder).filePath(QStringLiteral("record.csv"));
        record_ = runner::create_record(QFile::encodeName(record).toStdString());
        if (!record_)
            throw std::runtime_error("cannot write the record " + record.toStdString() + ": " + std::strerror(errno));
        auto journal = std::make_shared<serial_link::Journal>(QDir(folder).filePath(QStringLiteral("journal.csv")),
                                                              "tovrane-workout", writer_);
        journal->on_failure([this](const std::string& line) { said(line + "; the run goes on without it"); });
        serial_link::keep_journal(ser_, journal);
    } catch (const std::exception& failure) {
        // Making the folder can fail before there is a record, hence the test; an open record is
        // closed first, since some systems refuse to delete an open file.
        if (record_)
            std::fclose(record_);
        record_ = nullptr;
        // Nothing went out: the folder made for the run holds no run.
        if (!folder.isEmpty())
            QDir(folder).removeRecursively();
        runner::Ending ending;
        ending.outcome = runner::Outcome::failed;
        ending.status = 1;
        ending.said = std::string("the run could not begin: ") + failure.what();
        report(&PortWorker::run_ended, ending, Summary{});
        return;
    }
    // The flag is the writer's, so it is cleared in the writer's turn: after the last run's rows
    // and before this one's.
    writer_->post_always([this] { record_failed_ = false; });
    {
        // The summary takes the whole list, so it starts empty; said appends from the writer's
        // thread too, hence the lock.
        const std::lock_guard lock(failures_mutex_);
        failures_.clear();
    }
    plan_ = request.program;
    report(&PortWorker::run_began, folder);
    const QDateTime started = QDateTime::currentDateTime();
    const runner::Settings settings{port_, request.interval, ending_signal_, &controls_};
    std::optional<history::LiveObserver> live;
    if (request.live) {
        if (!live_)
            // On the failures' line, as the history's other server lines are; not one of the run's failures.
            live_ = std::make_unique<history::LivePublisher>(
                *request.live, [this](const QString& line) { report(&PortWorker::line_said, line); });
        // Observer is a private base, so the conversion has to be made here, inside the class. The
        // live observer has to pass on what it hears, since ending_ and plan_ are filled by this
        // object's own methods.
        live.emplace(*live_, request.climber, QFileInfo(request.program_path).fileName(),
                     static_cast<runner::Observer*>(this));
    }
    runner::run_program(ser_, settings, request.program, live ? static_cast<runner::Observer&>(*live) : *this);
    serial_link::let_go_journal(ser_);  // the run's journal closes with the run, through the writer
    watch_for_loss_between_runs();
    // What was pressed for this run and not taken ends with it.
    controls_.clear();
    serial_link::resume_waits();
    if (!ser_.isOpen())
        report(&PortWorker::port_reported, false, QStringLiteral("the port is closed: press Connect once the device is back"));

    // The run is kept once its lines are on the disk, by the writer, after
    // them: with what it said of the disk in its summary.
    writer_->post_always([this, record = std::exchange(record_, nullptr), folder, request, started, plan = plan_,
                          ending = ending_, port = port_] {
        // A failed sync is said before the failures are copied below, so it reaches the summary.
        if (!serial_link::wait_for_syncs())
            said(std::string("the last lines of the record or the journal may not be on the disk: ")
                 + std::strerror(errno));
        std::fclose(record);
        QStringList failures;
        {
            // Copied and released before the summary is written, so that no line waits on the
            // disk.
            const std::lock_guard lock(failures_mutex_);
            failures = failures_;
        }
        Summary summary;
        summary.run = history::run_of(ending, {folder, request.program_path, request.program_text, plan, started,
                                               request.climber, port, failures});
        summary.not_kept = history::keep_summary(folder, summary.run);
        // Said after the copy was taken, so this line reaches the window but not the summary.
        if (!summary.not_kept.isEmpty())
            said("summary: " + summary.not_kept.toStdString());
        report(&PortWorker::run_ended, ending, summary);
    });
}

void PortWorker::step_began(std::size_t k, const workout::Program& program, const runner::Progress& progress)
{
    report(&PortWorker::step_reported, k, program, progress);
}

// The writer gets copies of the sample and the file pointer, as record_ is emptied at the run's
// end. The window gets each sample even once the record has failed.
void PortWorker::sampled(const runner::Sample& sample)
{
    if (record_) {
        writer_->post([this, record = record_, sample] {
            if (record_failed_)
                return;
            try {
                runner::write_row(record, sample);
            } catch (const std::exception& failure) {
                // Said once; the run goes on without its record.
                record_failed_ = true;
                said(std::string("record: ") + failure.what() + "; the run goes on without it");
            }
        });
    }
    report(&PortWorker::sample_taken, sample);
}

void PortWorker::progress(const runner::Progress& progress)
{
    report(&PortWorker::progress_reported, progress);
}

// Kept for the summary, which then tells the plan as changed during the run and not as asked for.
void PortWorker::plan_changed(const workout::Program& program)
{
    plan_ = program;
    report(&PortWorker::plan_reported, program);
}

void PortWorker::said(const std::string& line)
{
    {
        const std::lock_guard lock(failures_mutex_);
        failures_.append(QString::fromStdString(line));
    }
    report(&PortWorker::line_said, QString::fromStdString(line));
}

// Only kept: run copies it into the writer's last work, which reports run_ended after the files
// are done.
void PortWorker::ended(const runner::Ending& ending)
{
    ending_ = ending;
}

}  // namespace workout_window
