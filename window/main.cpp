#include "cli/command_line.hpp"
#include "cli/display_check.hpp"
#include "link/journal.hpp"
#include "link/serial_link.hpp"
#include "protocol/console.hpp"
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
        parser.addOptions({port, connect, journal, standard.help, standard.version});
    }
};

// The panel's own long options, which a single dash would make Qt's.
const QStringList own_long{QStringLiteral("port"), QStringLiteral("connect"), QStringLiteral("journal"),
                           QStringLiteral("help"), QStringLiteral("version")};

// "-port" meant "--port": a word that would otherwise pass to Qt unseen.
std::optional<QString> one_dash_long_option(const QStringList& arguments)
{
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& word = arguments.at(i);
        if (word == QLatin1String("-p") || word == QLatin1String("--port") || word == QLatin1String("--journal")) {
            ++i;  // its value, whatever it looks like
            continue;
        }
        if (word.startsWith('-') && !word.startsWith(QLatin1String("--")) && own_long.contains(word.mid(1).section('=', 0, 0)))
            return word;
    }
    return std::nullopt;
}

// Qt's own options that start as -p does.
bool is_qt_p_option(const QString& word)
{
    for (const char* qt : {"-platform", "-platformpluginpath", "-platformtheme", "-plugin"})
        if (word == QLatin1String(qt))
            return true;
    return false;
}

// The panel's own options are -p (also as -pNAME), -h, -v and those with two
// dashes; any other word with one dash is Qt's (-platform offscreen,
// -reverse, -title T), taken with the plain words after it as its value, and
// left to QApplication.
QStringList own_arguments(const QStringList& arguments)
{
    const QStringList own_short{QStringLiteral("-p"), QStringLiteral("-h"), QStringLiteral("-v")};
    QStringList own{arguments.first()};
    bool after_qt_option = false;
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& word = arguments.at(i);
        const bool attached_port = word.startsWith(QLatin1String("-p")) && word.size() > 2 && !is_qt_p_option(word);
        const bool qt_option = word.size() > 1 && word.startsWith('-') && !word.startsWith(QLatin1String("--"))
            && !own_short.contains(word) && !attached_port;
        if (qt_option || (after_qt_option && !word.startsWith('-'))) {
            after_qt_option = true;
            continue;
        }
        after_qt_option = false;
        own.append(word);
        // The value of -p, --port and --journal is the panel's, whatever it looks like.
        if ((word == QLatin1String("-p") || word == QLatin1String("--port") || word == QLatin1String("--journal"))
            && i + 1 < arguments.size())
            own.append(arguments.at(++i));
    }
    return own;
}

}  // namespace

int main(int argc, char* argv[])
{
    // The command line is read before the window system is asked for
    // anything, so --help, --version and a usage error need no display.
    Options options;
    const QStringList arguments = cli::arguments_of(argc, argv);
    if (const std::optional<QString> word = one_dash_long_option(arguments))
        return protocol::usage_error(name, "unknown option " + word->toStdString() + ": the panel's own long options "
                                           "take two dashes, -" + word->toStdString());
    if (!options.parser.parse(own_arguments(arguments)))
        return protocol::usage_error(name, options.parser.errorText().toStdString());
    if (const std::optional<int> code
        = cli::answer_help_or_version(options.parser, options.standard, name, QStringLiteral("[options]")))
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
