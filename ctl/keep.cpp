#include "ctl/keep.hpp"

#include "history/history.hpp"
#include "history/run_folder.hpp"
#include "history/run_keeping.hpp"
#include "history/server_line.hpp"
#include "history/work_queue.hpp"
#include "link/durable_file.hpp"
#include "link/journal.hpp"
#include "protocol/console.hpp"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>

namespace ctl {

namespace {

// How long the end of a run waits for the server to take it: the program
// ends well within 2 s of Stop whatever the server does, the local keep included.
constexpr std::chrono::milliseconds send_wait{500};

}  // namespace

KeptRun::KeptRun(QSerialPort& ser, const QString& program_path, const history::Location& history,
                 const QString& climber, std::shared_ptr<serial_link::BackgroundWriter> writer)
    : ser_(ser), program_path_(program_path), history_(history), climber_(climber),
      started_(QDateTime::currentDateTime())
{
    QFile program(program_path);
    if (!program.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot read " + program_path.toStdString() + ": " + program.errorString().toStdString());
    program_text_ = QString::fromUtf8(program.readAll());
    folder_ = history::make_run_folder(program_path, program_text_, started_);
    record_ = open_record("program", QDir(folder_).filePath(QStringLiteral("record.csv")), false);
    journal_ = std::make_shared<serial_link::Journal>(QDir(folder_).filePath(QStringLiteral("journal.csv")),
                                                      "tovrane-ctl", std::move(writer));
    journal_->on_failure([](const std::string& line) {
        protocol::print_diagnostic("journal: " + line + "; the run goes on without it");
    });
    serial_link::keep_journal(ser_, journal_);
}

KeptRun::~KeptRun()
{
    if (journal_)
        serial_link::let_go_journal(ser_);
}

// Called once the runner has ended, Stop sent: the database, however slow,
// never delays a step or Stop.
void KeptRun::keep(const runner::Ending& ending, const workout::Program& plan, const QString& port)
{
    serial_link::let_go_journal(ser_);
    journal_.reset();
    if (!serial_link::wait_for_syncs())
        protocol::print_diagnostic(std::string("program: the last lines of the record or the journal may not be on "
                                               "the disk: ")
                                   + std::strerror(errno));
    record_.reset();
    const history::Run run
        = history::run_of(ending, {folder_, program_path_, program_text_, plan, started_, climber_, port, {}});
    // The folder first: the history indexes it, and a history that is down
    // loses nothing. A folder that cannot take its summary (a full disk)
    // still leaves the run to the history, and through it to the server.
    if (const QString not_kept = history::keep_summary(folder_, run); !not_kept.isEmpty())
        protocol::print_diagnostic("program: summary: " + not_kept.toStdString());
    const history::Say say = [](const QString& line) {
        protocol::print_diagnostic("program: history: " + line.toStdString());
    };
    // Here first: nothing local waits on a server.
    std::optional<history::Run> unkept;  // the run the history here could not write
    try {
        history::History(history_, say).keep_here(run);
    } catch (const history::HistoryError& why) {
        if (!history_.shared()) {
            protocol::print_diagnostic("program: history: " + std::string(why.what())
                                       + "; the run is kept only in its folder " + folder_.toStdString());
            return;
        }
        say(QString::fromUtf8(why.what()) + QLatin1String(history::sent_without_it));
        unkept = run;
    }
    if (!history_.shared())
        return;
    // Then sent, on a thread of its own that the program's end does not wait
    // for long: a server that does not answer is said (by the history, once),
    // and the run stays unsent here for the next sync; a run not kept here
    // goes straight to the server, or is said to be in no history.
    auto line = std::make_shared<history::ServerLine>();
    history::WorkQueue sending;
    sending.post([location = history_, say, line, unkept] {
        if (unkept) {
            history::UnkeptRuns straight(location, line, say);
            straight.add(*unkept);
            straight.send();
            return;
        }
        try {
            history::History(location, say, line).send_unsent();
        } catch (const history::HistoryError& why) {
            say(QString::fromUtf8(why.what()));
        }
    });
    if (!sending.finish(send_wait)) {
        line->cut();
        if (!sending.finish(std::chrono::milliseconds(200))) {
            const QString late = QStringLiteral("the server %1 did not answer in time").arg(history_.text);
            say(unkept ? history::in_no_history(run, late)
                       : late + QStringLiteral("; the run is kept here and sent by the next sync"));
            sending.leave();
        }
    }
}

}  // namespace ctl
