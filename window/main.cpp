#include "cli/command_line.hpp"
#include "cli/display_check.hpp"
#include "cli/qt_options.hpp"
#include "link/journal.hpp"
#include "link/serial_link.hpp"
#include "protocol/console.hpp"
#include "window/leaving.hpp"
#include "window/main_window.hpp"
#include "window/termination.hpp"

#include <QApplication>
#include <QCommandLineParser>
#include <QSerialPort>
#include <QWidget>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr const char* name = "tovrane-panel";

struct Options {
    QCommandLineParser parser;
    QCommandLineOption port{{QStringLiteral("p"), QStringLiteral("port")},
                            QStringLiteral("Put NAME into the port field instead of COM8."), QStringLiteral("NAME")};
    QCommandLineOption connect{QStringLiteral("connect"),
                               QStringLiteral("Connect at once, as pressing Connect would.")};
    QCommandLineOption stop_on_close{QStringLiteral("stop-on-close"),
                                     QStringLiteral("Send Stop as the panel ends (Close, the window's close, a signal) "
                                                    "when it sent Start and no Stop since. Without it the panel's end "
                                                    "leaves the machine as it is, and says so when it may still be climbing.")};
    QCommandLineOption journal{QStringLiteral("journal"),
                               QStringLiteral("Append every exchange to FILE, a CSV journal: time, source, action, "
                                              "sent, received, result."),
                               QStringLiteral("FILE")};
    cli::StandardOptions standard;

    Options()
    {
        parser.setApplicationDescription(QStringLiteral(
            "Control panel for a Tovrane climbing machine over a serial line (9600 baud, 8N1).\n"
            "Replies go to standard output, failed actions to standard error.\n"
            "Any other option with one dash is Qt's own, such as -platform and -display."));
        parser.addOptions({port, connect, stop_on_close, journal, standard.help, standard.version});
    }
};

// The panel's own options are -p (also as -pNAME), -h, -v and those with two
// dashes; the value of -p, --port and --journal is the panel's, whatever it
// looks like.
const cli::OwnOptions own_options{
    {QStringLiteral("port"), QStringLiteral("connect"), QStringLiteral("stop-on-close"), QStringLiteral("journal"), QStringLiteral("help"),
     QStringLiteral("version")},
    {QStringLiteral("-p"), QStringLiteral("-h"), QStringLiteral("-v")},
    {QStringLiteral("-p"), QStringLiteral("--port"), QStringLiteral("--journal")},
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
                                        QStringLiteral("[options]"), "the panel's own long options"))
        return *code;
    if (!options.parser.positionalArguments().isEmpty())
        return protocol::usage_error(name, "unexpected argument " + options.parser.positionalArguments().first().toStdString());
    if (options.parser.isSet(options.port) && options.parser.value(options.port).isEmpty())
        return protocol::usage_error(name, "--port needs the name of a serial port, not an empty word");
    std::shared_ptr<serial_link::Journal> journal;
    if (options.parser.isSet(options.journal)) {
        try {
            journal = std::make_shared<serial_link::Journal>(options.parser.value(options.journal), name);
        } catch (const serial_link::JournalError& failure) {
            return protocol::usage_error(name, failure.what());
        }
    }

    std::optional<cli::DisplayCheck> display_check(std::in_place, name,
                                                   "start it from a desktop session, set DISPLAY to a running X "
                                                   "server, or run it under xvfb-run");
    QApplication app(argc, argv);
    display_check.reset();
    QApplication::setApplicationName(QLatin1String(name));
    QApplication::setApplicationVersion(QLatin1String(TOVRANE_VERSION));
    QSerialPort ser;
    serial_link::configure_port(ser);
    if (journal)
        serial_link::keep_journal(ser, journal);
    panel::set_stop_on_close(ser, options.parser.isSet(options.stop_on_close));
    panel::close_on_termination(ser);
    QWidget root;
    panel::build_window(root, ser);
    root.show();
    panel::apply_start_options(root,
                               options.parser.isSet(options.port) ? std::optional(options.parser.value(options.port))
                                                                  : std::nullopt,
                               options.parser.isSet(options.connect));
    return app.exec();
}
