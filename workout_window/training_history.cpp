#include "workout_window/training_history.hpp"

#include "fit/fit_file.hpp"
#include "fit/run_folder.hpp"
#include "history/samples.hpp"
#include "history/writer.hpp"
#include "workout_window/climber_field.hpp"
#include "workout_window/history_reader.hpp"
#include "workout_window/history_view.hpp"
#include "workout_window/progress_view.hpp"

#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QTabWidget>
#include <QVBoxLayout>

#include <stdexcept>

namespace workout_window {

TrainingHistory::TrainingHistory(QWidget* window) : QObject(window), window_(window), climber_(new ClimberField(window))
{
    use(history::chosen_location({}));
}

TrainingHistory::~TrainingHistory() = default;

void TrainingHistory::use(const history::Location& location)
{
    location_ = location;
    reader_.reset();
    writer_.reset();
    writer_ = std::make_unique<history::Writer>(location);
    connect(writer_.get(), &history::Writer::said, this, [this](const QString& line) { emit said(line, true); });
    connect(writer_.get(), &history::Writer::not_kept, this, [this](const QUuid&, const QString& why) {
        emit said(QStringLiteral("the training history could not keep the run: ") + why, true);
    });
    connect(writer_.get(), &history::Writer::cleared, this, &TrainingHistory::unsaid);
    connect(writer_.get(), &history::Writer::kept, this, &TrainingHistory::read);
    connect(writer_.get(), &history::Writer::synced, this, [this](int sent) {
        if (sent > 0)
            read();
    });
    // What the history used before this one read is dropped with its reader.
    reader_ = std::make_unique<HistoryReader>(location);
    if (dialog_) {
        runs_view_->read_from(reader_.get());
        progress_view_->read_from(reader_.get());
    }
    read();
}

namespace {

struct Known {
    QStringList climbers;
    QStringList programs;
    QString newest_folder;
    QUuid newest_id;
};

// What became of an export of another desk's run, as the window says it.
struct Exported {
    QString line;
    bool alarm = true;
};

}  // namespace

void TrainingHistory::read()
{
    reader_->refresh();
    if (dialog_)
        runs_view_->reread();
    reader_->ask(
        this,
        [](history::Database& database) {
            const std::vector<history::Run> newest =
                database.page_of_runs({{}, history::RunOrder::started, true, 1}, nullptr);
            return Known{database.climbers(), database.programs(), newest.empty() ? QString() : newest.front().folder,
                         newest.empty() ? QUuid() : newest.front().id};
        },
        [this](const Known& known, const QString&) {
            climber_->set_known(known.climbers);
            newest_folder_ = known.newest_folder;
            newest_id_ = known.newest_id;
            if (!dialog_)
                return;
            runs_view_->show_known(known.climbers, known.programs);
            progress_view_->show_known(known.climbers, known.programs);
        });
}

void TrainingHistory::keep(const history::Run& run)
{
    writer_->keep(run);
}

void TrainingHistory::show_history()
{
    if (dialog_) {
        dialog_->raise();
        dialog_->activateWindow();
        read();
        return;
    }
    dialog_ = new QDialog(window_);
    dialog_->setObjectName(QStringLiteral("history_dialog"));
    dialog_->setAttribute(Qt::WA_DeleteOnClose);
    dialog_->setWindowTitle(QStringLiteral("History - Tovrane workout"));
    auto* layout = new QVBoxLayout(dialog_);
    auto* tabs = new QTabWidget(dialog_);
    tabs->setObjectName(QStringLiteral("history_tabs"));
    runs_view_ = new HistoryView(tabs);
    progress_view_ = new ProgressView(tabs);
    runs_view_->read_from(reader_.get());
    progress_view_->read_from(reader_.get());
    tabs->addTab(runs_view_, QStringLiteral("&Runs"));
    tabs->addTab(progress_view_, QStringLiteral("Pro&gress"));
    layout->addWidget(tabs);
    connect(runs_view_, &HistoryView::open_run, this, [this](const QString& folder) {
        // Another desk's run is drawn from its samples, written out on the reader's thread.
        const history::Run* chosen = runs_view_->chosen();
        if (!QFileInfo(folder).isDir() && chosen && chosen->folder == folder)
            show_kept_run(chosen->id, folder);
        else
            emit open_run(folder);
    });
    connect(runs_view_, &HistoryView::chosen_changed, this,
            [this] { progress_view_->show_chosen(runs_view_->chosen()); });
    dialog_->resize(900, 560);
    dialog_->show();
    // The table has the keys from the start: Enter shows the run chosen.
    runs_view_->setFocus();
    read();
}

void TrainingHistory::export_fit(const QString& last_folder)
{
    QString folder = last_folder.isEmpty() ? newest_folder_ : last_folder;
    QUuid id = last_folder.isEmpty() ? newest_id_ : QUuid();
    if (dialog_)
        if (const history::Run* chosen = runs_view_->chosen()) {
            folder = chosen->folder;
            id = chosen->id;
        }
    if (folder.isEmpty()) {
        emit said(QStringLiteral("no run to export: the history holds none yet"), true);
        return;
    }
    auto* ask = new QFileDialog(window_, QStringLiteral("Export the run as a FIT file"), QDir::homePath(),
                                QStringLiteral("FIT activity files (*.fit)"));
    ask->setObjectName(QStringLiteral("export_fit"));
    ask->setAttribute(Qt::WA_DeleteOnClose);
    ask->setAcceptMode(QFileDialog::AcceptSave);
    ask->setDefaultSuffix(QStringLiteral("fit"));
    ask->setOption(QFileDialog::DontUseNativeDialog);
    ask->selectFile(QFileInfo(folder).fileName() + QStringLiteral(".fit"));
    connect(ask, &QFileDialog::fileSelected, this, [this, folder, id](const QString& file) {
        // Another desk's run: its samples are read from the history, on the reader's thread.
        if (!QFileInfo(folder).isDir() && !id.isNull())
            export_kept_run(id, file);
        else
            write_fit(folder, file);
    });
    ask->open();
}

void TrainingHistory::export_kept_run(const QUuid& id, const QString& file)
{
    reader_->ask(
        this,
        [id, file](history::Database& database) {
            try {
                const std::optional<history::Run> run = database.run(id);
                if (!run)
                    return Exported{QStringLiteral("cannot export the run: the history holds it no longer")};
                fit::write_fit(history::activity_of_run(*run), file.toStdString());
                return Exported{QStringLiteral("exported the run to ") + QDir::toNativeSeparators(file), false};
            } catch (const std::exception& why) {
                return Exported{QStringLiteral("cannot export the run: ") + QString::fromUtf8(why.what())};
            }
        },
        [this](const Exported& exported, const QString& note) {
            emit said(exported.line.isEmpty() ? QStringLiteral("cannot export the run: ") + note : exported.line,
                      exported.alarm);
        });
}

void TrainingHistory::show_kept_run(const QUuid& id, const QString& folder)
{
    if (!drawn_)
        drawn_ = std::make_unique<QTemporaryDir>();
    if (!drawn_->isValid()) {
        emit said(QStringLiteral("cannot show the run: no folder to draw it from: ") + drawn_->errorString(), true);
        return;
    }
    const QString written = QDir(drawn_->path()).filePath(id.toString(QUuid::WithoutBraces));
    reader_->ask(
        this,
        [id, folder, written](history::Database& database) {
            const std::optional<history::Run> run = database.run(id);
            // Nothing to draw it from: tovrane-plot says what is missing.
            if (!run || run->samples.isEmpty())
                return Exported{folder, false};
            if (!QDir().mkpath(written))
                return Exported{QStringLiteral("cannot show the run: cannot make ") + written};
            const QString why = history::write_samples_as_run_folder(run->samples, written);
            return why.isEmpty() ? Exported{written, false} : Exported{QStringLiteral("cannot show the run: ") + why};
        },
        [this](const Exported& shown, const QString& note) {
            if (shown.line.isEmpty())
                emit said(QStringLiteral("cannot show the run: ") + note, true);
            else if (shown.alarm)
                emit said(shown.line, true);
            else
                emit open_run(shown.line);
        });
}

void TrainingHistory::write_fit(const QString& folder, const QString& file)
{
    try {
        fit::write_fit(fit::activity_of_run_folder(folder.toStdString()), file.toStdString());
        emit said(QStringLiteral("exported the run to ") + QDir::toNativeSeparators(file), false);
    } catch (const std::exception& why) {
        emit said(QStringLiteral("cannot export the run: ") + QString::fromUtf8(why.what()), true);
    }
}

}  // namespace workout_window
