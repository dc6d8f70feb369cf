#pragma once

// A run's samples as the history keeps them: the record's rows and the
// journal's commands (fit::RunTrace), one compressed blob a run in
// run_samples. A ten-minute run at a reading a second packs into about
// 1.1 KB, where a row a sample keyed by the run takes 65 KB in SQLite and
// 600 inserts; nothing reads the samples but whole, to draw or export a run.
//
// The record's times are milliseconds, each the step from the row before;
// its speeds and lengths hundredths, which holds the readings' one decimal
// exactly (a reading of more decimals is kept to 0.01).

#include "fit/activity.hpp"
#include "fit/run_trace.hpp"
#include "history/run.hpp"

#include <QByteArray>
#include <QString>

namespace history {

QByteArray packed_samples(const fit::RunTrace& trace);

// Throws HistoryError for bytes that are not packed samples.
fit::RunTrace unpacked_samples(const QByteArray& packed);

// The samples of the run in `folder`; empty when it has no record and
// journal to take them from.
QByteArray samples_of_run_folder(const QString& folder);

// The samples as record.csv and journal.csv in `folder`, which exists, for
// tovrane-plot to draw another desk's run: the record as the run's own desk
// wrote it, the journal its commands. Empty, or why they could not be written.
QString write_samples_as_run_folder(const QByteArray& packed, const QString& folder);

// The run as a FIT activity: from its folder where this desk has it, else
// (another desk's run) from the samples the history keeps, which give the
// same activity. Throws std::runtime_error naming the folder or the run.
fit::Activity activity_of_run(const Run& run);

}  // namespace history
