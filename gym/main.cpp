/*
 * Starts the gym's board: checks the command line, settles which shared history to show, and runs
 * one window under Qt's event loop. Options sets up the parser, cli::read_window_command_line
 * reads the arguments through it, and the location chosen from --history goes to gym::BoardWindow.
 * The usage errors are all dealt with before QApplication is made, so reporting them needs no
 * display. After that the process lives until the event loop ends, and the loop's result is the
 * exit code.
 */
#include "cli/command_line.hpp"
#include "cli/display_check.hpp"
#include "cli/qt_options.hpp"
#include "gym/board_window.hpp"
#include "history/location.hpp"
#include "protocol/console.hpp"

#include <QApplication>
#include <QScreen>
#include <QCommandLineParser>

#include <optional>

namespace {

constexpr const char* name = "tovrane-gym";

// Members are built in the order they stand, so history, windowed and standard are ready when the
// constructor's body registers them. They are kept as members because main asks the parser by
// option object rather than by a repeated name.
struct Options {
    QCommandLineParser parser;
    QCommandLineOption history{QStringLiteral("history"),
                               QStringLiteral("The gym's shared history: postgresql://[USER@][HOST][:PORT]/DATABASE "
                                              "(default $TOVRANE_HISTORY). The board's role needs only SELECT on "
                                              "the runs and the live rows."),
                               QStringLiteral("URL")};
    QCommandLineOption windowed{QStringLiteral("windowed"),
                                QStringLiteral("Show the board in a window rather than on the whole screen.")};
    cli::StandardOptions standard;

    Options()
    {
        parser.setApplicationDescription(QStringLiteral(
            "Shows every wall of a gym on the hall's screen, live from the shared history's server: a tile a "
            "desk with its climber, program, step, the time left, speed and distance, and under them this "
            "week's climbers by distance climbed. It only reads.\n"
            "Any other option with one dash is Qt's own, such as -platform and -display."));
        parser.addOptions({history, windowed, standard.help, standard.version});
    }
};

// These names follow the ones registered in Options, so a change there has to be carried over
// here. The third list holds --history, the one option declared above with a value.
const cli::OwnOptions own_options{{QStringLiteral("history"), QStringLiteral("windowed"), QStringLiteral("help"),
                                   QStringLiteral("version")},
                                  {QStringLiteral("-h"), QStringLiteral("-v")},
                                  {QStringLiteral("--history")},
                                  QString()};

}  // namespace

int main(int argc, char* argv[])
{
    Options options;
    const QStringList arguments = cli::arguments_of(argc, argv);
    // The test is whether there is a code, not whether it is nonzero: a returned 0 ends the
    // program too.
    if (const std::optional<int> code = cli::read_window_command_line(
            options.parser, options.standard, own_options, arguments, name, QStringLiteral("[options]"),
            "the long options"))
        return *code;
    if (!options.parser.positionalArguments().isEmpty())
        return protocol::usage_error(name, "unexpected argument " + options.parser.positionalArguments().first().toStdString());

    history::Location location;
    try {
        location = history::chosen_location(options.parser.value(options.history));
    } catch (const history::HistoryError& why) {
        return protocol::usage_error(name, std::string("--history: ") + why.what());
    }
    if (!location.shared())
        return protocol::usage_error(name, "the board shows a gym's shared history: give --history "
                                           "postgresql://... or set TOVRANE_HISTORY");

    // Held in an optional so that it can end before main does: it spans QApplication's constructor
    // and nothing after it.
    std::optional<cli::DisplayCheck> display_check(std::in_place, name,
                                                   "start it from a desktop session, set DISPLAY to a running X "
                                                   "server, or run it under xvfb-run");
    QApplication app(argc, argv);
    display_check.reset();
    QApplication::setApplicationName(QLatin1String(name));
    QApplication::setApplicationVersion(QLatin1String(TOVRANE_VERSION));
    QApplication::setDesktopFileName(QStringLiteral("example.tovrane.Gym"));
    // Made after app, as Qt demands of widgets, and therefore destroyed before it.
    gym::BoardWindow window(location);
    if (options.parser.isSet(options.windowed)) {
        window.resize(1280, 720);
        window.show();
    } else {
        // Where no window manager does it (a hall's screen started bare), the board takes the screen itself.
        window.setGeometry(window.screen()->geometry());
        window.showFullScreen();
    }
    return app.exec();
}
