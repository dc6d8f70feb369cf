#include "ctl/keep.hpp"

#include "history/history.hpp"
#include "history/run_folder.hpp"
#include "history/run_keeping.hpp"
#include "link/durable_file.hpp"
#include "link/journal.hpp"
#include "protocol/console.hpp"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace ctl {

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
    // A shared history that cannot be reached is said by the history itself, once.
    try {
        history::History kept(history_, [](const QString& line) {
            protocol::print_diagnostic("program: history: " + line.toStdString());
        });
        kept.keep(run);
    } catch (const history::HistoryError& why) {
        protocol::print_diagnostic("program: history: " + std::string(why.what()) + "; the run is kept in its folder "
                                   + folder_.toStdString());
    }
}

}  // namespace ctl
