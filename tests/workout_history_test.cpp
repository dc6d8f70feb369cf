// The workout window's part of the training history, offscreen in this
// process: the runs of a history made in a temporary SQLite file listed,
// filtered and sorted; Enter shows a run in a stand-in tovrane-plot; the
// Climber field, --climber and the title; File > Export of a real run
// against the simulator, decoded by the official FIT decoder, and the same
// run exported and drawn from its samples once its folder is elsewhere.

#include "history/database.hpp"
#include "history/location.hpp"
#include "history/run_folder.hpp"
#include "support/files.hpp"
#include "support/fit_decode.hpp"
#include "support/pg_server.hpp"
#include "support/sim_process.hpp"
#include "support/workout_bench.hpp"
#include "workout_window/climber_field.hpp"
#include "workout_window/history_model.hpp"
#include "workout_window/progress_view.hpp"
#include "workout_window/training_history.hpp"
#include "workout_window/workout_window.hpp"

#include <QAction>
#include <QComboBox>
#include <QDateEdit>
#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QHeaderView>
#include <QJsonArray>
#include <QLabel>
#include <QListWidget>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>

#include <tuple>

using workout_window::RunColumn;
using workout_window::RunTable;

namespace {

struct Kept {
    const char* climber;
    const char* program;
    const char* started;  // local time with its offset
    double metres;
    const char* folder;
};

// Six runs of two climbers and two programs over three weeks, kept out of order.
const std::vector<Kept> six_runs{
    {"ada", "arc.program", "2026-11-30T18:00:00+01:00", 40, "/runs/a1"},
    {"bo", "sprint.program", "2026-12-02T09:15:00+01:00", 9.5, "/runs/b1"},
    {"ada", "sprint.program", "2026-12-09T19:30:00+01:00", 15, "/runs/a2"},
    {"ada", "arc.program", "2026-12-14T18:00:00+01:00", 44.5, "/runs/a3"},
    {"bo", "arc.program", "2026-12-06T23:30:00+01:00", 38, "/runs/b2"},
    {"ada", "arc.program", "2026-12-16T17:45:00+01:00", 41, "/runs/a4"},
};

history::Run run_of(const Kept& kept)
{
    history::Run run;
    run.id = QUuid::createUuid();
    run.started = history::from_local_time_text(QString::fromLatin1(kept.started));
    run.ended = run.started.addSecs(300);
    run.climber = QString::fromLatin1(kept.climber);
    run.program = QString::fromLatin1(kept.program);
    run.program_hash = QStringLiteral("ab12");
    run.port = QStringLiteral("/dev/ttyUSB0");
    run.desk = QStringLiteral("wall-1");
    run.planned_seconds = 300;
    run.metres_planned = 50;
    run.seconds_climbed = 200 + static_cast<long>(kept.metres);
    run.metres_climbed = kept.metres;
    run.steps_done = kept.metres > 40 ? 3 : 2;
    run.steps = 3;
    run.outcome = kept.metres > 40 ? QStringLiteral("finished") : QStringLiteral("stopped");
    run.stop_answered = true;
    run.folder = QString::fromLatin1(kept.folder);
    return run;
}

// The window over a history of its own.
class HistoryBench : public WorkoutBench {
public:
    explicit HistoryBench(const std::vector<Kept>& runs = six_runs) : WorkoutBench(0.5)
    {
        QDir().mkpath(history::data_folder());
        {
            history::Database database(history::parse_location("sqlite:" + history::local_history_path()));
            for (const Kept& kept : runs)
                database.keep(run_of(kept));
        }
        open_window();
    }

    void trigger(const QString& menu_text)
    {
        for (QAction* action : window->findChildren<QAction*>())
            if (action->text() == menu_text) {
                action->trigger();
                return;
            }
        qFatal("no menu entry %s", qPrintable(menu_text));
    }

    // File > History: its table, and whether it came to list `rows` runs.
    std::pair<QTableView*, bool> history(int rows)
    {
        trigger(QStringLiteral("&History..."));
        auto* table = find<QTableView>("history");
        return {table, QTest::qWaitFor([&] { return table->model()->rowCount() == rows; }, 10000)};
    }

    // File > Export, answered with `file`; whether it asked.
    bool export_fit(const QString& file)
    {
        trigger(QStringLiteral("&Export (FIT)..."));
        auto* ask = window->findChild<QFileDialog*>("export_fit");
        if (!ask)
            return false;
        ask->selectFile(file);
        static_cast<QDialog*>(ask)->accept();
        return true;
    }
};

QStringList column(QTableView* table, RunColumn which)
{
    QStringList cells;
    for (int row = 0; row < table->model()->rowCount(); ++row)
        cells << table->model()->index(row, static_cast<int>(which)).data().toString();
    return cells;
}

// Ctrl+End in the table until the history has no more to list: each key
// scrolls to the last run listed, which asks for the next page. Whether it
// came to the end.
bool scroll_to_the_end(QTableView* table)
{
    QAbstractItemModel* runs = table->model();
    while (runs->canFetchMore({})) {
        const int listed = runs->rowCount();
        QTest::keyClick(table, Qt::Key_End, Qt::ControlModifier);
        if (!QTest::qWaitFor([&] { return runs->rowCount() > listed || !runs->canFetchMore({}); }, 10000))
            return false;
    }
    return true;
}

// The folders of the runs listed, each once; empty when one is listed twice.
QSet<QString> folders_once(QTableView* table)
{
    QSet<QString> folders;
    for (int row = 0; row < table->model()->rowCount(); ++row)
        folders.insert(table->model()->index(row, 0).data(RunTable::folder_role).toString());
    return folders.size() == table->model()->rowCount() ? folders : QSet<QString>();
}

void choose(QComboBox* choice, const QString& text)
{
    const int index = choice->findText(text);
    QVERIFY2(index >= 0, qPrintable(text));
    choice->setCurrentIndex(index);
}

}  // namespace

class WorkoutHistoryTest : public QObject {
    Q_OBJECT

private slots:
    // Newest first; filtered by climber, by program and by days; sorted by a
    // click on a column's header, by what the cells say.
    void the_table_lists_newest_first_filters_and_sorts()
    {
        HistoryBench bench;
        const auto [table, listed] = bench.history(6);
        QVERIFY(listed);
        QCOMPARE(column(table, RunColumn::date),
                 QStringList({"2026-12-16 17:45", "2026-12-14 18:00", "2026-12-09 19:30", "2026-12-06 23:30",
                              "2026-12-02 09:15", "2026-11-30 18:00"}));
        QCOMPARE(column(table, RunColumn::steps).first(), QStringLiteral("3 of 3"));
        QCOMPARE(column(table, RunColumn::distance).first(), QStringLiteral("41.0 m"));
        QCOMPARE(column(table, RunColumn::desk).first(), QStringLiteral("wall-1"));

        // Filtered and sorted by the database, on the reader's thread: the table changes once the page comes.
        choose(bench.find<QComboBox>("history_climber"), "bo");
        QTRY_COMPARE(column(table, RunColumn::date), QStringList({"2026-12-06 23:30", "2026-12-02 09:15"}));
        choose(bench.find<QComboBox>("history_program"), "arc.program");
        QTRY_COMPARE(column(table, RunColumn::date), QStringList({"2026-12-06 23:30"}));
        choose(bench.find<QComboBox>("history_climber"), "Everyone");
        QTRY_COMPARE(column(table, RunColumn::climber), QStringList({"ada", "ada", "bo", "ada"}));
        // Both ends of the range are days included, in the run's own local time.
        bench.find<QDateEdit>("history_since")->setDate(QDate(2026, 12, 6));
        bench.find<QDateEdit>("history_until")->setDate(QDate(2026, 12, 14));
        QTRY_COMPARE(column(table, RunColumn::date), QStringList({"2026-12-14 18:00", "2026-12-06 23:30"}));
        choose(bench.find<QComboBox>("history_program"), "Every program");
        bench.find<QDateEdit>("history_since")->setDate(QDate(2000, 1, 1));
        bench.find<QDateEdit>("history_until")->setDate(QDate(2000, 1, 1));
        QTRY_COMPARE(table->model()->rowCount(), 6);

        // "9.5 m" sorts below "15.0 m" by its number, not its text.
        QHeaderView* header = table->horizontalHeader();
        const int distance = static_cast<int>(RunColumn::distance);
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                          QPoint(header->sectionViewportPosition(distance) + 5, header->height() / 2));
        auto sorted = [&] {
            QStringList cells = column(table, RunColumn::distance);
            if (header->sortIndicatorOrder() == Qt::DescendingOrder)
                std::reverse(cells.begin(), cells.end());
            return cells;
        };
        QTRY_COMPARE(sorted(), QStringList({"9.5 m", "15.0 m", "38.0 m", "40.0 m", "41.0 m", "44.5 m"}));
    }

    // 1,050 runs, listed a page at a time as the table scrolls: to the end,
    // every run once, newest first; a run kept meanwhile comes first; sorted
    // by distance across the pages; a climber's runs alone over every page.
    void scrolling_lists_every_run_once_across_the_pages()
    {
        HistoryBench bench(std::vector<Kept>{});
        const int kept = 5 * RunTable::page_rows + 50;
        {
            history::Database database(history::parse_location("sqlite:" + history::local_history_path()));
            for (int n = 0; n < kept; ++n) {
                history::Run run = run_of({n % 2 ? "bo" : "ada", "arc.program", "2026-11-01T08:00:00+01:00", 0, ""});
                run.started = run.started.addSecs(60 * n);
                run.metres_climbed = n % 37 + 0.5;
                run.folder = QStringLiteral("/runs/%1").arg(n);
                database.keep(run);
            }
        }
        const auto [table, listed] = bench.history(RunTable::page_rows);
        QVERIFY(listed);
        QVERIFY(scroll_to_the_end(table));
        QCOMPARE(table->model()->rowCount(), kept);
        QCOMPARE(folders_once(table).size(), kept);
        QStringList dates = column(table, RunColumn::date);
        QVERIFY(std::is_sorted(dates.rbegin(), dates.rend()));
        QCOMPARE(dates.first(), QStringLiteral("2026-11-02 01:29"));  // the last kept, 1,049 minutes after the first

        bench.window->training().keep(run_of({"cy", "arc.program", "2026-12-17T10:00:00+01:00", 12, "/runs/new"}));
        QTRY_COMPARE(table->model()->index(0, 0).data(RunTable::folder_role).toString(), QStringLiteral("/runs/new"));
        QVERIFY(scroll_to_the_end(table));
        QCOMPARE(folders_once(table).size(), kept + 1);

        QHeaderView* header = table->horizontalHeader();
        const int distance = static_cast<int>(RunColumn::distance);
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                          QPoint(header->sectionViewportPosition(distance) + 5, header->height() / 2));
        const QString first = header->sortIndicatorOrder() == Qt::AscendingOrder ? "0.5 m" : "36.5 m";
        QTRY_COMPARE(table->model()->index(0, distance).data().toString(), first);
        QVERIFY(scroll_to_the_end(table));
        QCOMPARE(folders_once(table).size(), kept + 1);
        std::vector<double> metres;
        for (const QString& cell : column(table, RunColumn::distance))
            metres.push_back(cell.chopped(2).toDouble());
        if (header->sortIndicatorOrder() == Qt::DescendingOrder)
            std::reverse(metres.begin(), metres.end());
        QVERIFY(std::is_sorted(metres.begin(), metres.end()));

        choose(bench.find<QComboBox>("history_climber"), "bo");
        QTRY_COMPARE(column(table, RunColumn::climber).first(), QStringLiteral("bo"));
        QVERIFY(scroll_to_the_end(table));
        QCOMPARE(folders_once(table).size(), kept / 2);
        QCOMPARE(column(table, RunColumn::climber).removeDuplicates(), kept / 2 - 1);
    }

    // The date and the program's name are not cut: the date fits its
    // cells, and the program's name has the room to spare.
    void the_date_and_the_program_are_shown_whole()
    {
        HistoryBench bench;
        const auto [table, listed] = bench.history(6);
        QVERIFY(listed);
        QVERIFY(QTest::qWaitForWindowExposed(table->window()));
        QHeaderView* header = table->horizontalHeader();
        const QAbstractItemView* cells = table;  // where the text's width is measured
        for (const RunColumn whole : {RunColumn::date, RunColumn::program})
            QVERIFY2(header->sectionSize(static_cast<int>(whole)) >= cells->sizeHintForColumn(static_cast<int>(whole)),
                     qPrintable(QString("column %1: %2 px for %3 px of text")
                                    .arg(static_cast<int>(whole))
                                    .arg(header->sectionSize(static_cast<int>(whole)))
                                    .arg(cells->sizeHintForColumn(static_cast<int>(whole)))));
        for (int other = 0; other < static_cast<int>(RunColumn::count); ++other)
            if (other != static_cast<int>(RunColumn::program))
                QVERIFY(header->sectionSize(static_cast<int>(RunColumn::program)) >= header->sectionSize(other));
    }

    // Enter on a run, and a double-click, start tovrane-plot with its record and journal.
    void enter_and_a_double_click_show_the_run_in_plot()
    {
        HistoryBench bench;
        const QString bin = bench.in_dir("bin");
        QDir().mkpath(bin);
        const QString heard = bench.in_dir("plot-arguments");
        write_file(bin + "/tovrane-plot", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + heard.toUtf8() + "'\n");
        QFile(bin + "/tovrane-plot").setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        const QByteArray path = qgetenv("PATH");
        qputenv("PATH", QFile::encodeName(bin) + ":" + path);
        const auto [table, listed] = bench.history(6);
        QVERIFY(listed);
        // The keys go to the table from the start, with no click on it first.
        QVERIFY(QTest::qWaitForWindowActive(table->window()));
        QCOMPARE(QApplication::focusWidget(), table);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        const QByteArray expected = "/runs/a3/record.csv\n--journal\n/runs/a3/journal.csv\n";
        QVERIFY2(QTest::qWaitFor([&] { return read_file(heard) == expected; }, 10000), read_file(heard).constData());
        const QModelIndex last = table->model()->index(5, 2);
        // A click first, as a hand gives one: the view takes a double-click on the row it pressed.
        QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, table->visualRect(last).center());
        QTest::mouseDClick(table->viewport(), Qt::LeftButton, {}, table->visualRect(last).center());
        QVERIFY2(QTest::qWaitFor([&] { return read_file(heard).endsWith("/runs/a1/journal.csv\n"); }, 10000),
                 read_file(heard).constData());
        qputenv("PATH", path);
    }

    // A shared history that cannot be reached: said, and this desk's own runs listed.
    void a_server_out_of_reach_is_said_and_this_desks_runs_listed()
    {
        HistoryBench bench;
        bench.window->training().use(history::parse_location(
            "postgresql://nobody@/tovrane?host=" + bench.in_dir("no-server") + "&connect_timeout=2"));
        QVERIFY(bench.history(6).second);
        auto* note = bench.find<QLabel>("history_note");
        QVERIFY(QTest::qWaitFor([&] { return note->isVisible(); }, 10000));
        QVERIFY2(note->text().contains("cannot be reached") && note->text().contains("this desk's own runs"),
                 qPrintable(note->text()));
    }

    // Progress: the weeks' sums as bars, a program's runs with the best
    // marked, the run chosen beside the last run of its program by its
    // climber; all of it for the climber chosen.
    void progress_shows_the_weeks_a_programs_best_and_what_changed()
    {
        HistoryBench bench;
        const auto [table, listed] = bench.history(6);
        QVERIFY(listed);
        const plot::Bars& weeks = bench.find<workout_window::BarChart>("progress_distance")->bars();
        const plot::Bars& minutes = bench.find<workout_window::BarChart>("progress_time")->bars();
        // By default up to today: the last bar is this week's, and labelled as such.
        // Summed by the database, on the reader's thread: the bars change once the sums come.
        QTRY_VERIFY(!weeks.bars.empty());
        QCOMPARE(weeks.current, std::optional<std::size_t>(weeks.bars.size() - 1));
        QCOMPARE(minutes.current, weeks.current);
        bench.find<QDateEdit>("progress_since")->setDate(QDate(2026, 11, 30));
        bench.find<QDateEdit>("progress_until")->setDate(QDate(2026, 12, 20));
        QTRY_COMPARE(weeks.bars.size(), std::size_t{3});
        QCOMPARE(weeks.bars[0].label, QStringLiteral("2026-W49"));
        // The Sunday 23:30 run is in its own local week, W49.
        QCOMPARE(weeks.bars[0].value, 40 + 9.5 + 38);
        QCOMPARE(weeks.bars[1].value, 15.0);
        QCOMPARE(weeks.bars[2].value, 44.5 + 41);
        // Time in the minutes its title says: 240 + 209 + 238 s in W49.
        QCOMPARE(minutes.title, QStringLiteral("time (min)"));
        QCOMPARE(minutes.bars[0].value, (240 + 209 + 238) / 60.0);

        auto* program = bench.find<QComboBox>("progress_program");
        const plot::Bars& arc = bench.find<workout_window::BarChart>("program_distance")->bars();
        const QLabel* compared = bench.find<QLabel>("progress_compared");
        choose(program, "arc.program");
        QTRY_COMPARE(arc.bars.size(), std::size_t{4});
        QCOMPARE(arc.marked, std::optional<std::size_t>(2));  // 44.5 m on 12-14
        QCOMPARE(arc.bars[2].label, QStringLiteral("12-14 18:00"));

        table->setCurrentIndex(table->model()->index(0, 0));  // ada's arc on 12-16, after hers on 12-14
        QVERIFY2(compared->text().contains("beside the run of 2026-12-14 18:00: distance -3.5 m, steps ±0, time "
                                           "climbed -0:00:03, ended finished"),
                 qPrintable(compared->text()));
        // Ada's arc on 12-14 is set beside hers on 11-30, not beside bo's on 12-06.
        table->setCurrentIndex(table->model()->index(1, 0));
        QVERIFY2(compared->text().contains("beside the run of 2026-11-30 18:00: distance +4.5 m, steps +1, time "
                                           "climbed +0:00:04, ended finished (was stopped)"),
                 qPrintable(compared->text()));
        // With the program box on another program, the sentence is about
        // that program's newest run: ada's sprint on 12-09, her first.
        choose(program, "sprint.program");
        QTRY_VERIFY2(compared->text().startsWith("sprint.program on 2026-12-09 19:30 is the first run of its program"),
                     qPrintable(compared->text()));

        // Bo alone: his weeks, his runs of the program, his runs compared.
        choose(bench.find<QComboBox>("progress_climber"), "bo");
        QTRY_COMPARE(weeks.bars[0].value, 9.5 + 38);
        QCOMPARE(weeks.bars[2].value, 0.0);
        choose(program, "arc.program");
        QTRY_VERIFY2(compared->text().startsWith("arc.program on 2026-12-06 23:30 is the first run of its program"),
                     qPrintable(compared->text()));
        QCOMPARE(arc.bars.size(), std::size_t{1});
        QCOMPARE(arc.bars[0].value, 38.0);
    }

    // The names the history knows are offered; the last one typed is there
    // at the next start; the title names who climbs, `unnamed` for nobody.
    void the_climber_field_offers_the_known_names_and_keeps_the_last()
    {
        HistoryBench bench;
        auto* climber = bench.find<workout_window::ClimberField>("Climber");
        QCOMPARE(climber->accessibleName(), QStringLiteral("Climber"));
        QVERIFY(QTest::qWaitFor([&] { return climber->count() == 2; }, 10000));
        QCOMPARE(climber->itemText(0), QStringLiteral("ada"));
        QCOMPARE(climber->itemText(1), QStringLiteral("bo"));
        QCOMPARE(climber->climber(), QStringLiteral("unnamed"));
        QCOMPARE(bench.window->windowTitle(), QStringLiteral("unnamed - Tovrane workout"));
        climber->setFocus();
        QTest::keyClicks(climber, "cleo");
        QCOMPARE(bench.window->windowTitle(), QStringLiteral("cleo - Tovrane workout"));
        bench.open_window();
        climber = bench.find<workout_window::ClimberField>("Climber");
        QCOMPARE(climber->climber(), QStringLiteral("cleo"));
        QVERIFY(QTest::qWaitFor([&] { return climber->count() == 2; }, 10000));
        QCOMPARE(climber->currentText(), QStringLiteral("cleo"));
        choose(climber, "bo");
        QCOMPARE(bench.window->windowTitle(), QStringLiteral("bo - Tovrane workout"));
    }

    // --climber fills the field (and so becomes the last name), --history is
    // checked before any window: a usage error in one line, exit 2.
    void the_command_line_names_the_climber_and_the_history()
    {
        const QTemporaryDir dir;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        environment.insert("XDG_DATA_HOME", dir.filePath("data"));
        environment.insert("XDG_CONFIG_HOME", dir.filePath("config"));
        QProcess workout;
        workout.setProcessEnvironment(environment);
        workout.start(QStringLiteral(TOVRANE_WORKOUT_PATH), {"--climber", "Ada Lovelace"});
        QVERIFY(workout.waitForStarted(5000));
        const QString settings = dir.filePath("config/tovrane/tovrane-workout.conf");
        QVERIFY2(QTest::qWaitFor([&] { return read_file(settings).contains("last=Ada Lovelace"); }, 10000),
                 read_file(settings).constData());
        workout.terminate();
        QVERIFY(workout.waitForFinished(10000));

        workout.start(QStringLiteral(TOVRANE_WORKOUT_PATH), {"--history", "mysql://desk/gym"});
        QVERIFY(workout.waitForFinished(10000));
        QCOMPARE(workout.exitCode(), 2);
        const QStringList said = QString::fromLocal8Bit(workout.readAllStandardError()).split('\n', Qt::SkipEmptyParts);
        QCOMPARE(said.size(), 2);
        QVERIFY2(said[0].startsWith("tovrane-workout: --history: mysql://desk/gym is not a history"), qPrintable(said[0]));
        QVERIFY2(said[1].startsWith("Try '"), qPrintable(said[1]));
    }

    // A real run against the simulator is kept with its climber; File >
    // Export writes it as a FIT file the official decoder reads whole.
    void a_real_run_is_kept_with_its_climber_and_exports_as_fit()
    {
        HistoryBench bench(std::vector<Kept>{});
        write_file(bench.program_path(), "5 speed 12 angle 10 warm-up\n5 speed 15 angle 25 push\n");
        SimProcess sim;
        bench.window->load(bench.program_path());
        QVERIFY(bench.connect_to(sim.port()));
        bench.find<workout_window::ClimberField>("Climber")->set_climber("Ada");
        auto* start = bench.find<QPushButton>("start");
        QVERIFY2(start->isEnabled(), qPrintable(bench.status()));
        start->click();
        QVERIFY2(QTest::qWaitFor([&] { return bench.window->running(); }, 5000), qPrintable(bench.status()));
        QVERIFY2(bench.wait_for_end(60000), qPrintable(bench.status()));

        // Kept in the history with the name in the field at Start.
        QTableView* table = bench.history(1).first;
        QVERIFY2(QTest::qWaitFor([&] { return table->model()->rowCount() == 1; }, 10000), qPrintable(bench.status()));
        QCOMPARE(column(table, RunColumn::climber), QStringList{"Ada"});
        QCOMPARE(column(table, RunColumn::steps), QStringList{"2 of 2"});
        QCOMPARE(column(table, RunColumn::ended), QStringList{"finished"});
        QCOMPARE(column(table, RunColumn::desk), QStringList{history::desk_name()});
        // The summary names who climbed, the run's key and the desk, as the history reads them back.
        const QString folder = table->model()->index(0, 0).data(RunTable::folder_role).toString();
        const QString summary = QString::fromUtf8(read_file(folder + "/summary.txt"));
        QVERIFY2(summary.contains("\nclimber: Ada\n") && summary.contains("\ndesk: " + history::desk_name() + "\n"),
                 qPrintable(summary));
        const QRegularExpressionMatch key = QRegularExpression("\nrun: ([0-9a-f-]{36})\n").match(summary);
        QVERIFY2(key.hasMatch(), qPrintable(summary));
        QCOMPARE(history::read_run_folder(folder)->id, QUuid(key.captured(1)));

        const QString file = bench.in_dir("climb.fit");
        QVERIFY(bench.export_fit(file));
        QVERIFY2(bench.status().startsWith("exported the run to "), qPrintable(bench.status()));
        QJsonObject fit;
        const QString failed = decode_fit(file, fit);
        QVERIFY2(failed.isEmpty(), qPrintable(failed));
        QVERIFY(fit["isFIT"].toBool());
        QVERIFY(fit["integrity"].toBool());
        QCOMPARE(fit["errors"].toArray().size(), 0);
        QCOMPARE(fit["laps"].toArray().size(), 2);
        QCOMPARE(fit["rawSessions"].toArray().first().toObject()["sport"].toInt(), 31);

        // As another desk has it, without the folder: from the samples the
        // history keeps, the same file.
        QVERIFY(QDir().rename(folder, folder + ".elsewhere"));
        const QString kept = bench.in_dir("kept.fit");
        QVERIFY(bench.export_fit(kept));
        QTRY_VERIFY2_WITH_TIMEOUT(bench.status().startsWith("exported the run to " + QDir::toNativeSeparators(kept)),
                                  qPrintable(bench.status()), 10'000);
        QCOMPARE(read_file(kept), read_file(file));

        // Shown in tovrane-plot from the same samples: the record as the run wrote it.
        const QString bin = bench.in_dir("bin");
        QDir().mkpath(bin);
        const QString heard = bench.in_dir("plot-arguments");
        write_file(bin + "/tovrane-plot", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + heard.toUtf8() + "'\n");
        QFile(bin + "/tovrane-plot").setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        const QByteArray path = qgetenv("PATH");
        qputenv("PATH", QFile::encodeName(bin) + ":" + path);
        table->setFocus();
        table->setCurrentIndex(table->model()->index(0, 0));
        QTest::keyClick(table, Qt::Key_Return);
        QVERIFY2(QTest::qWaitFor([&] { return read_file(heard).count('\n') == 3; }, 10000), read_file(heard).constData());
        qputenv("PATH", path);
        const QStringList arguments = QString::fromUtf8(read_file(heard)).split('\n', Qt::SkipEmptyParts);
        QCOMPARE(arguments.value(1), "--journal");
        QVERIFY2(!arguments[0].startsWith(folder), qPrintable(arguments[0]));
        QCOMPARE(read_file(arguments[0]), read_file(folder + ".elsewhere/record.csv"));
        QVERIFY(read_file(arguments[2]).startsWith("time,source,action,sent,received,result\n"));
        QVERIFY(QDir().rename(folder + ".elsewhere", folder));
    }

    // ---- A shared history whose server restarts, stops and comes back ----

    // Read afresh at every opening of History: a restart since is no matter,
    // a server down lists this desk's runs and says why, and once it is back
    // the red line about it is taken back.
    void history_lives_through_a_server_restart()
    {
        qputenv("PGPASSWORD", test_support::PgServer::password_of_superuser);
        test_support::PgServer server;
        server.create_database("gym");
        HistoryBench bench;
        bench.window->training().use(history::parse_location(server.url("gym")));
        auto* failures = bench.find<QListWidget>("failures");
        // History opened afresh: whether it came to list `rows` runs, and its note.
        QPointer<QWidget> dialog;
        auto reopen = [&](int rows) -> std::pair<bool, QLabel*> {
            if (dialog)
                dialog->close();
            if (!QTest::qWaitFor([&] { return dialog.isNull(); }, 10'000))
                return {false, nullptr};
            const auto [table, listed] = bench.history(rows);
            dialog = table->window();
            return {listed, bench.find<QLabel>("history_note")};
        };
        auto [listed, note] = reopen(6);  // this desk's runs, sent at the start
        QVERIFY(listed);
        QVERIFY2(!note->isVisible(), qPrintable(note->text()));

        server.stop();
        server.start();
        std::tie(listed, note) = reopen(6);
        QVERIFY2(listed && !note->isVisible(), qPrintable(note->text()));

        server.stop();
        bench.window->training().keep(run_of({"cy", "arc.program", "2026-12-17T10:00:00+01:00", 12, "/runs/c1"}));
        QTRY_COMPARE_WITH_TIMEOUT(failures->count(), 1, 30'000);
        QVERIFY2(failures->item(0)->text().contains("the server cannot be reached") && failures->item(0)->text().contains("kept here"),
                 qPrintable(failures->item(0)->text()));
        std::tie(listed, note) = reopen(7);
        QVERIFY(listed);
        QTRY_VERIFY_WITH_TIMEOUT(note->isVisible(), 30'000);
        QVERIFY2(note->text().contains("the server cannot be reached") && note->text().contains("this desk's own runs"),
                 qPrintable(note->text()));

        server.start();
        bench.window->training().keep(run_of({"cy", "arc.program", "2026-12-17T11:00:00+01:00", 13, "/runs/c2"}));
        QTRY_COMPARE_WITH_TIMEOUT(failures->count(), 0, 30'000);
        QVERIFY(!failures->isVisible());
        std::tie(listed, note) = reopen(8);
        QVERIFY2(listed && !note->isVisible(), qPrintable(note->text()));
    }

    // ---- end of the shared history's cases ----

    // A run whose folder is gone cannot be exported: said in red, and no file.
    void an_export_that_fails_is_said_in_red()
    {
        HistoryBench bench;
        QVERIFY(bench.history(6).second);
        const QString file = bench.in_dir("gone.fit");
        QVERIFY(bench.export_fit(file));
        // Listed among the failures, which are red, until the next run.
        auto* failures = bench.find<QListWidget>("failures");
        QTRY_VERIFY_WITH_TIMEOUT(failures->count() == 1 && failures->isVisible(), 10'000);
        const QString said = failures->item(0)->text();
        QVERIFY2(said.startsWith("cannot export the run: ") && said.contains("/runs/a4"), qPrintable(said));
        QVERIFY(failures->styleSheet().contains("color"));
        QVERIFY(!QFile::exists(file));
    }
};

QTEST_MAIN(WorkoutHistoryTest)
#include "workout_history_test.moc"
