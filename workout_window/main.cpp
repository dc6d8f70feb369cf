#include "cli/command_line.hpp"
#include "cli/display_check.hpp"
#include "cli/qt_options.hpp"
#include "history/location.hpp"
#include "history/run.hpp"
#include "protocol/console.hpp"
#include "cli/termination.hpp"
#include "link/interrupts.hpp"
#include "workout_window/climber_field.hpp"
#include "workout_window/training_history.hpp"
#include "workout_window/workout_window.hpp"

#include <QApplication>
#include <QCommandLineParser>

#include <chrono>
#include <cmath>
#include <optional>

namespace {

constexpr const char* name = "tovrane-workout";
constexpr double longest_interval_seconds = 86400;

struct Options {
    QCommandLineParser parser;
    QCommandLineOption port{{QStringLiteral("p"), QStringLiteral("port")},
                            QStringLiteral("Put NAME into the port field."), QStringLiteral("NAME")};
    QCommandLineOption connect{QStringLiteral("connect"),
                               QStringLiteral("Connect at once, as pressing Connect would.")};
    QCommandLineOption interval{QStringLiteral("interval"),
                                QStringLiteral("Seconds between samples of speed and length during a run, 0 to "
                                               "86400 (default 5)."),
                                QStringLiteral("S"), QStringLiteral("5")};
    QCommandLineOption climber{QStringLiteral("climber"), QStringLiteral("Put NAME into the Climber field."),
                               QStringLiteral("NAME")};
    QCommandLineOption history{QStringLiteral("history"),
                               QStringLiteral("The history runs are kept in: sqlite:PATH or "
                                              "postgresql://[USER@][HOST][:PORT]/DATABASE (default $TOVRANE_HISTORY, "
                                              "else the local SQLite file)."),
                               QStringLiteral("URL")};
    QCommandLineOption desk{QStringLiteral("desk"),
                            QStringLiteral("The desk's name in the history (default $TOVRANE_DESK, else the host "
                                           "name)."),
                            QStringLiteral("NAME")};
    cli::StandardOptions standard;

    Options()
    {
        parser.setApplicationDescription(QStringLiteral(
            "Runs a workout program on a Tovrane climbing machine over a serial line, for the trainer and the "
            "climber beside it: the plan, the run on time with the climb drawn over it, and Start, Pause, Stop "
            "(Esc), Next step, Harder and Easier. Every run is kept with its record, journal and summary in a "
            "folder of its own under ~/.local/share/tovrane-workout/runs/ ($XDG_DATA_HOME on Linux, "
            "%LOCALAPPDATA% on Windows).\n"
            "Any other option with one dash is Qt's own, such as -platform and -display."));
        parser.addOptions({port, connect, interval, climber, history, desk, standard.help, standard.version});
        parser.addPositionalArgument(QStringLiteral("PROGRAM"), QStringLiteral("The workout program to load."),
                                     QStringLiteral("[PROGRAM]"));
    }
};

const cli::OwnOptions own_options{
    {QStringLiteral("port"), QStringLiteral("connect"), QStringLiteral("interval"), QStringLiteral("climber"),
     QStringLiteral("history"), QStringLiteral("desk"), QStringLiteral("help"), QStringLiteral("version")},
    {QStringLiteral("-p"), QStringLiteral("-h"), QStringLiteral("-v")},
    {QStringLiteral("-p"), QStringLiteral("--port"), QStringLiteral("--interval"), QStringLiteral("--climber"),
     QStringLiteral("--history"), QStringLiteral("--desk")},
    QStringLiteral("-p")};

}  // namespace

int main(int argc, char* argv[])
{
    // The command line is read before the window system is asked for
    // anything, so --help, --version and a usage error need no display.
    Options options;
    const QStringList arguments = cli::arguments_of(argc, argv);
    if (const std::optional<int> code
        = cli::read_window_command_line(options.parser, options.standard, own_options, arguments, name,
                                        QStringLiteral("[options] [PROGRAM]"), "the long options"))
        return *code;
    const QStringList positional = options.parser.positionalArguments();
    if (positional.size() > 1)
        return protocol::usage_error(name, "unexpected argument " + positional.at(1).toStdString()
                                               + ": one program at a time");
    if (options.parser.isSet(options.port) && options.parser.value(options.port).isEmpty())
        return protocol::usage_error(name, "--port needs the name of a serial port, not an empty word");
    bool number = false;
    const double seconds = options.parser.value(options.interval).toDouble(&number);
    if (!number || !std::isfinite(seconds) || seconds < 0 || seconds > longest_interval_seconds)
        return protocol::usage_error(name, "--interval: '" + options.parser.value(options.interval).toStdString()
                                               + "' is not a number of seconds from 0 to 86400");
    if (const std::optional<QString> fault = cli::climber_name_fault(options.parser.value(options.climber)))
        return protocol::usage_error(name, "--climber: " + fault->toStdString());

    std::optional<history::Location> location;
    try {
        if (options.parser.isSet(options.history))
            location = history::parse_location(options.parser.value(options.history));
    } catch (const history::HistoryError& why) {
        return protocol::usage_error(name, std::string("--history: ") + why.what());
    }
    if (options.parser.isSet(options.desk)) {
        if (const QString fault = history::desk_name_fault(options.parser.value(options.desk)); !fault.isEmpty())
            return protocol::usage_error(name, "--desk: " + fault.toStdString());
        // Before any thread that keeps runs is started.
        history::use_desk_name(options.parser.value(options.desk));
    }

    std::optional<cli::DisplayCheck> display_check(std::in_place, name,
                                                   "start it from a desktop session, set DISPLAY to a running X "
                                                   "server, or run it under xvfb-run");
    QApplication app(argc, argv);
    display_check.reset();
    QApplication::setApplicationName(QLatin1String(name));
    QApplication::setApplicationVersion(QLatin1String(TOVRANE_VERSION));
    QApplication::setDesktopFileName(QStringLiteral("example.tovrane.Workout"));
    workout_window::WorkoutWindow window(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds)));
    cli::end_on_signals(app, serial_link::interrupt_waits, [&window](int status) { window.end_with(status); });
    if (location)
        window.training().use(*location);
    if (options.parser.isSet(options.climber))
        window.training().climber_field()->set_climber(options.parser.value(options.climber));
    if (options.parser.isSet(options.port))
        window.set_port(options.parser.value(options.port));
    if (!positional.isEmpty())
        window.load(positional.first());
    window.resize(1000, 760);
    window.show();
    if (options.parser.isSet(options.connect))
        window.connect_port();
    return app.exec();
}
