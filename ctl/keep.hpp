#pragma once

// program --keep: the run kept as tovrane-workout keeps it, with the same
// code (history/run_keeping.hpp). A folder under the same runs folder, made
// before the first frame, gets the program, the record and the journal; once
// the run has ended and its Stop went out, summary.txt, then the history's
// row.

#include "ctl/record.hpp"
#include "history/location.hpp"
#include "link/background_writer.hpp"
#include "runner/program_runner.hpp"
#include "workout/program.hpp"

#include <QDateTime>
#include <QSerialPort>
#include <QString>

#include <memory>

namespace serial_link {
class Journal;
}

namespace ctl {

class KeptRun {
public:
    // Makes the folder with the program, record.csv and journal.csv (the
    // port's exchanges go there from now on, through `writer`); throws std::runtime_error.
    KeptRun(QSerialPort& ser, const QString& program_path, const history::Location& history, const QString& climber,
            std::shared_ptr<serial_link::BackgroundWriter> writer);
    ~KeptRun();
    KeptRun(const KeptRun&) = delete;
    KeptRun& operator=(const KeptRun&) = delete;

    std::FILE* record() const { return record_.get(); }

    // After the run's Stop: the journal let go and its lines synced, the
    // summary written, then the history's row here, then sent to a shared
    // history for at most a second or so. What cannot be written or sent is
    // said on standard error, once; the run's exit status never changes.
    void keep(const runner::Ending& ending, const workout::Program& plan, const QString& port);

private:
    QSerialPort& ser_;
    QString program_path_;
    QString program_text_;
    history::Location history_;
    QString climber_;
    QDateTime started_;
    QString folder_;
    File record_;
    std::shared_ptr<serial_link::Journal> journal_;
};

}  // namespace ctl
