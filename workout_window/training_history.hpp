#pragma once

// The workout window's part of the training history: the Climber field, the
// History dialog (the runs, and progress over them), and File > Export of a
// run as a FIT file. The history is read on a thread of its own
// (HistoryReader); this object only shows what comes back.

#include "history/location.hpp"
#include "history/run.hpp"

#include <QObject>
#include <QPointer>
#include <QTemporaryDir>
#include <QUuid>

#include <memory>
#include <vector>

namespace history {
class Writer;
}

class QDialog;
class QWidget;

namespace workout_window {

class ClimberField;
class HistoryReader;
class HistoryView;
class ProgressView;

class TrainingHistory : public QObject {
    Q_OBJECT
public:
    // The history is the one chosen_location("") names until use() changes it.
    explicit TrainingHistory(QWidget* window);
    ~TrainingHistory() override;

    void use(const history::Location& location);
    const history::Location& location() const { return location_; }
    ClimberField* climber_field() { return climber_; }

    // A run that ended, into the history through the writer, on its own
    // thread; a run that cannot be kept there is said in red.
    void keep(const history::Run& run);

    void show_history();
    // The run chosen in the History dialog, else `last_folder` (this
    // window's last run), else the newest run of the history.
    void export_fit(const QString& last_folder);

signals:
    void open_run(const QString& folder);
    void said(const QString& line, bool alarm);
    // A line said before is no longer true: the server is reached again.
    void unsaid(const QString& line);

private:
    // The history read afresh: the names it knows, its newest run, and what
    // the History dialog shows.
    void read();
    void write_fit(const QString& folder, const QString& file);
    // Another desk's run, whose folder is not here, from the samples the
    // history keeps, on the reader's thread: as a FIT file, or drawn.
    void export_kept_run(const QUuid& id, const QString& file);
    void show_kept_run(const QUuid& id, const QString& folder);

    QWidget* window_;
    history::Location location_;
    ClimberField* climber_;
    // Other desks' runs written out for tovrane-plot: made at the first,
    // and let go after the reader that writes into it.
    std::unique_ptr<QTemporaryDir> drawn_;
    std::unique_ptr<HistoryReader> reader_;
    std::unique_ptr<history::Writer> writer_;
    QPointer<QDialog> dialog_;
    HistoryView* runs_view_ = nullptr;
    ProgressView* progress_view_ = nullptr;
    QString newest_folder_;
    QUuid newest_id_;
};

}  // namespace workout_window
