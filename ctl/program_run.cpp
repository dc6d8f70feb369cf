#include "ctl/program_run.hpp"

#include "cli/terminal.hpp"
#include "ctl/signals.hpp"
#include "history/live.hpp"
#include "protocol/console.hpp"
#include "runner/program_runner.hpp"

#include <QFileInfo>

#include <chrono>
#include <optional>
#include <cstdio>
#include <string>

namespace ctl {

namespace {

using workout::clock_text;

// The text cut to `columns` characters, never in the middle of a UTF-8 sequence.
std::string fitted(const std::string& text, int columns)
{
    int counted = 0;
    for (std::size_t at = 0; at < text.size(); ++at) {
        if ((static_cast<unsigned char>(text[at]) & 0xC0) == 0x80)
            continue;  // a continuation byte: part of the character before it
        if (++counted > columns)
            return text.substr(0, at);
    }
    return text;
}

// Standard output as the person sees it: lines that stay, and on a terminal
// one status line under them that is rewritten in place.
class Console {
public:
    Console() : terminal_(cli::is_terminal(stdout)) {}
    ~Console() { clear(); }
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    void line(const std::string& text)
    {
        clear();
        protocol::print_line(text);
        if (!status_.empty())
            protocol::print_text(status_);
    }
    // Cut to the terminal's width, less one column: a line that wraps would
    // leave a new line on the screen at every rewrite.
    void status(const std::string& text)
    {
        if (!terminal_)
            return;
        status_ = fitted(text, cli::terminal_columns(stdout) - 1);
        protocol::print_text("\r\033[K" + status_);
    }
    void clear()
    {
        if (!terminal_ || status_.empty())
            return;
        protocol::print_text("\r\033[K");
        status_.clear();
    }

private:
    bool terminal_;
    std::string status_;
};

std::string step_line(const workout::Program& program, std::size_t k)
{
    const workout::Step& step = program.steps[k];
    return clock_text(step.start_seconds) + "  " + workout::step_heading(program, k) + "  speed "
        + std::to_string(step.speed) + "  angle " + std::to_string(step.angle);
}

// The run as a person at a terminal follows it: a line a step and a line a
// sample on standard output, a status line under them on a terminal, and
// diagnostics on standard error. The record gets the samples' rows; a row
// that cannot be written ends the run.
class ConsoleObserver : public runner::Observer {
public:
    ConsoleObserver(const workout::Program& program, RecordRows* record) : program_(program), record_(record) {}

    void step_began(std::size_t k, const workout::Program& program, const runner::Progress&) override
    {
        program_ = program;
        console_.line(step_line(program, k));
    }

    void sampled(const runner::Sample& taken) override
    {
        if (record_)
            record_->write(taken);
        if (!taken.speed.empty())
            last_speed_ = taken.speed + " m/min";
        if (!taken.length.empty())
            last_length_ = taken.length + " m";
        console_.line(runner::sample_line(taken));
    }

    void progress(const runner::Progress& p) override
    {
        const std::string title = workout::step_title(program_.steps[p.step]);
        console_.status("step " + std::to_string(p.step + 1) + " of " + std::to_string(program_.steps.size())
                        + (title.empty() ? "" : " " + title) + "  " + clock_text(p.step_left_s)
                        + " left  program " + clock_text(p.program_left_s) + " left  speed " + last_speed_
                        + "  length " + last_length_);
    }

    void plan_changed(const workout::Program& program) override { program_ = program; }

    void said(const std::string& line) override
    {
        console_.clear();
        protocol::print_diagnostic(line);
    }

    void ended(const runner::Ending& ending) override
    {
        ending_ = ending;
        console_.clear();
        // An unanswered Stop is said on standard error, as the last word.
        if (ending.outcome == runner::Outcome::finished && ending.stop_answered)
            console_.line(clock_text(program_.total_seconds) + "  end of the program  Stop sent");
    }

    const runner::Ending& ending() const { return ending_; }

private:
    Console console_;
    runner::Ending ending_;
    workout::Program program_;
    RecordRows* record_;
    std::string last_speed_ = "-";
    std::string last_length_ = "-";
};

}  // namespace

void print_timeline(const workout::Program& program)
{
    for (std::size_t k = 0; k < program.steps.size(); ++k) {
        const workout::Step& step = program.steps[k];
        protocol::print_line(clock_text(step.start_seconds) + "  step " + std::to_string(k + 1) + " of "
                             + std::to_string(program.steps.size()) + "  for " + clock_text(step.duration_seconds)
                             + "  speed " + std::to_string(step.speed) + "  angle " + std::to_string(step.angle)
                             + (step.label.empty() ? "" : "  " + step.label));
    }
    protocol::print_line("total " + clock_text(program.total_seconds) + "  planned distance "
                         + workout::distance_text(program.distance_m) + " m");
}

runner::Ending run_program(QSerialPort& ser, const QString& port, const workout::Program& program,
                           const Command& command, RecordRows* record)
{
    ConsoleObserver observer(program, record);
    const runner::Settings settings{
        port, std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                  std::chrono::duration<double>(command.interval_seconds)),
        ending_signal, nullptr};
    // A run kept in a gym's shared history shows on the hall's board too.
    std::optional<history::LivePublisher> publisher;
    std::optional<history::LiveObserver> published;
    if (command.keep) {
        const history::Location location = history::chosen_location(command.history.value_or(QString()));
        if (location.shared()) {
            // Said as the history's other server lines are.
            publisher.emplace(location, [](const QString& line) {
                protocol::print_diagnostic("program: history: " + line.toStdString());
            });
            const QString climber = command.climber.trimmed();
            published.emplace(*publisher, climber.isEmpty() ? QStringLiteral("unnamed") : climber,
                              QFileInfo(command.program_file).fileName(), &observer);
        }
    }
    const int status = runner::run_program(ser, settings, program,
                                           published ? static_cast<runner::Observer&>(*published) : observer);
    runner::Ending ending = observer.ending();
    ending.status = status;
    return ending;
}

}  // namespace ctl
