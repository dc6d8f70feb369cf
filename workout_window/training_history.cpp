#include "workout_window/training_history.hpp"

#include "fit/fit_file.hpp"
#include "fit/run_folder.hpp"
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
    connect(writer_.get(), &history::Writer::kept, this, [this] { reader_->read(); });
    connect(writer_.get(), &history::Writer::synced, this, [this](int sent) {
        if (sent > 0)
            reader_->read();
    });
    reader_ = std::make_unique<HistoryReader>(location);
    connect(reader_.get(), &HistoryReader::said, this, &TrainingHistory::said);
    connect(reader_.get(), &HistoryReader::run_written, this, &TrainingHistory::open_run);
    // What the history used before this one read may still be on its way.
    connect(reader_.get(), &HistoryReader::runs_read, this,
            [this, reading = ++history_used_](const SharedRuns& runs, const QStringList& climbers,
                                              const QString& note) {
                if (reading == history_used_)
                    runs_read(runs, climbers, note);
            });
    reader_->read();
}

void TrainingHistory::runs_read(const SharedRuns& runs, const QStringList& climbers,
                                const QString& note)
{
    climber_->set_known(climbers);
    newest_folder_ = runs->empty() ? QString() : runs->front().folder;
    newest_id_ = runs->empty() ? QUuid() : runs->front().id;
    if (!dialog_)
        return;
    runs_view_->show_runs(runs, climbers, note);
    progress_view_->show_runs(runs, climbers);
    progress_view_->show_chosen(runs_view_->chosen());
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
        reader_->read();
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
    tabs->addTab(runs_view_, QStringLiteral("&Runs"));
    tabs->addTab(progress_view_, QStringLiteral("Pro&gress"));
    layout->addWidget(tabs);
    connect(runs_view_, &HistoryView::open_run, this, [this](const QString& folder) {
        // Another desk's run is drawn from its samples, written out on the reader's thread.
        const history::Run* chosen = runs_view_->chosen();
        if (!QFileInfo(folder).isDir() && chosen && chosen->folder == folder)
            reader_->write_run(chosen->id);
        else
            emit open_run(folder);
    });
    connect(runs_view_, &HistoryView::chosen_changed, this,
            [this] { progress_view_->show_chosen(runs_view_->chosen()); });
    dialog_->resize(900, 560);
    dialog_->show();
    // The table has the keys from the start: Enter shows the run chosen.
    runs_view_->setFocus();
    reader_->read();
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
            reader_->export_run(id, file);
        else
            write_fit(folder, file);
    });
    ask->open();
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
