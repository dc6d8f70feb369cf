#include "workout_window/history_reader.hpp"

#include "fit/fit_file.hpp"
#include "history/history.hpp"
#include "history/samples.hpp"
#include "history/server_line.hpp"

#include <QDir>
#include <QTemporaryDir>

namespace workout_window {

// The reader's thread's history; owned by its jobs.
struct HistoryReader::Reading {
    history::Location location;
    history::ReplyQueue::Poster post;
    std::shared_ptr<history::ServerLine> line;
    HistoryReader* reader;  // only ever used in a reply, on the window's thread
    std::unique_ptr<history::History> history;
    std::unique_ptr<QTemporaryDir> written;  // other desks' runs, written for tovrane-plot

    // The run as this desk's history has it, else as the server does when
    // this desk lacks its samples.
    history::Run run_of(const QUuid& id)
    {
        if (!history)
            history = std::make_unique<history::History>(location, [](const QString&) {}, line);
        std::optional<history::Run> run = history->local().run(id);
        if ((!run || run->samples.isEmpty()) && location.shared())
            if (std::optional<history::Run> shared = history->readable().run(id))
                run = std::move(shared);
        if (!run)
            throw history::HistoryError("the history holds the run no longer");
        return *run;
    }

    void read()
    {
        try {
            if (!history)
                history = std::make_unique<history::History>(location, [](const QString&) {}, line);
        } catch (const history::HistoryError& why) {
            history.reset();
            answer({}, {}, QString::fromUtf8(why.what()));
            return;
        }
        if (location.shared()) {
            try {
                history::Database& shared = history->readable();
                std::vector<history::Run> runs = shared.runs();
                answer(std::move(runs), shared.climbers(), {});
                return;
            } catch (const history::HistoryError& why) {
                read_here(QStringLiteral("The shared history cannot be used (%1): this desk's own runs are listed.")
                              .arg(QString::fromUtf8(why.what())));
                return;
            }
        }
        read_here({});
    }

    void read_here(const QString& note)
    {
        try {
            history::Database& here = history->local();
            std::vector<history::Run> runs = here.runs();
            answer(std::move(runs), here.climbers(), note);
        } catch (const history::HistoryError& why) {
            answer({}, {}, QString::fromUtf8(why.what()));
        }
    }

    void export_run(const QUuid& id, const QString& file)
    {
        QString outcome = QStringLiteral("exported the run to ") + QDir::toNativeSeparators(file);
        bool alarm = false;
        try {
            fit::write_fit(history::activity_of_run(run_of(id)), file.toStdString());
        } catch (const std::exception& why) {
            outcome = QStringLiteral("cannot export the run: ") + QString::fromUtf8(why.what());
            alarm = true;
        }
        post([r = reader, outcome, alarm] { emit r->said(outcome, alarm); });
    }

    void write_run(const QUuid& id)
    {
        QString why;
        QString folder;
        try {
            const history::Run run = run_of(id);
            if (run.samples.isEmpty()) {
                // Nothing to draw it from: tovrane-plot says what is missing.
                post([r = reader, folder = run.folder] { emit r->run_written(folder); });
                return;
            }
            if (!written)
                written = std::make_unique<QTemporaryDir>();
            folder = QDir(written->path()).filePath(id.toString(QUuid::WithoutBraces));
            if (!written->isValid() || !QDir().mkpath(folder))
                throw history::HistoryError("cannot make a folder to draw it from: "
                                            + written->errorString().toStdString());
            why = history::write_samples_as_run_folder(run.samples, folder);
        } catch (const std::exception& failure) {
            why = QString::fromUtf8(failure.what());
        }
        if (why.isEmpty())
            post([r = reader, folder] { emit r->run_written(folder); });
        else
            post([r = reader, line = QStringLiteral("cannot show the run: ") + why] { emit r->said(line, true); });
    }

    void answer(std::vector<history::Run> runs, QStringList climbers, QString note)
    {
        SharedRuns shared = std::make_shared<const std::vector<history::Run>>(std::move(runs));
        post([r = reader, runs = std::move(shared), climbers = std::move(climbers), note = std::move(note)] {
            emit r->runs_read(runs, climbers, note);
        });
    }
};

HistoryReader::HistoryReader(const history::Location& location, QObject* parent)
    : QObject(parent), line_(std::make_shared<history::ServerLine>()),
      reading_(std::make_shared<Reading>(Reading{location, replies_.poster(), line_, this, nullptr, nullptr}))
{
}

HistoryReader::~HistoryReader()
{
    // The history is let go on the thread that opened it, as Qt SQL asks,
    // and the runs written for tovrane-plot are removed there too.
    history::end_within_a_second(work_, *line_, [reading = reading_] {
        reading->history.reset();
        reading->written.reset();
    });
}

void HistoryReader::read()
{
    work_.post([reading = reading_] { reading->read(); });
}

void HistoryReader::export_run(const QUuid& id, const QString& file)
{
    work_.post([reading = reading_, id, file] { reading->export_run(id, file); });
}

void HistoryReader::write_run(const QUuid& id)
{
    work_.post([reading = reading_, id] { reading->write_run(id); });
}

}  // namespace workout_window
