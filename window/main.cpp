#include "link/serial_link.hpp"
#include "window/main_window.hpp"

#include <QApplication>
#include <QCommandLineParser>
#include <QSerialPort>
#include <QWidget>

#include <cstdio>
#include <optional>

namespace {

constexpr const char* name = "tovrane-panel";

struct Options {
    QCommandLineParser parser;
    QCommandLineOption port{QStringLiteral("port"), QStringLiteral("Put NAME into the port field instead of COM8."),
                            QStringLiteral("NAME")};
    QCommandLineOption connect{QStringLiteral("connect"),
                               QStringLiteral("Connect at once, as pressing Connect would.")};
    QCommandLineOption help{{QStringLiteral("h"), QStringLiteral("help")}, QStringLiteral("Show this help and exit.")};
    QCommandLineOption version{{QStringLiteral("v"), QStringLiteral("version")},
                               QStringLiteral("Show the version and exit.")};

    Options()
    {
        parser.setApplicationDescription(QStringLiteral(
            "Control panel for a Tovrane climbing machine over a serial line (9600 baud, 8N1).\n"
            "Replies go to standard output, failed actions to standard error.\n"
            "Qt's own options, such as -platform and -display, are taken as well."));
        parser.addOptions({port, connect, help, version});
        // Qt's own options, as QGuiApplication and QApplication document them,
        // so that the whole command line is checked before the window system
        // is asked for anything; QApplication acts on them.
        parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
        for (const char* with_value : {"platform", "platformpluginpath", "platformtheme", "plugin", "qmljsdebugger",
                                       "qwindowgeometry", "qwindowicon", "qwindowtitle", "session", "display",
                                       "geometry", "style", "stylesheet"})
            parser.addOption(qt_option(with_value, QStringLiteral("value")));
        for (const char* flag : {"reverse", "widgetcount", "nograb", "dograb", "sync"})
            parser.addOption(qt_option(flag, {}));
    }

private:
    static QCommandLineOption qt_option(const char* option, const QString& value)
    {
        QCommandLineOption qt(QLatin1String(option), QString(), value);
        qt.setFlags(QCommandLineOption::HiddenFromHelp);
        return qt;
    }
};

// Qt names the program in the usage line as it was started (a path, or
// nothing before an application object exists); the usage, and the manual
// page made from it, name it as an operator types it.
QString help_of(const QCommandLineParser& parser)
{
    const QString text = parser.helpText();
    return QStringLiteral("Usage: %1 [options]").arg(QLatin1String(name)) + text.mid(text.indexOf('\n'));
}

void print(std::FILE* stream, const QString& text)
{
    std::fputs(text.toLocal8Bit().constData(), stream);
    std::fflush(stream);
}

// --help and --version, which need no display; an exit code when the program ends here.
std::optional<int> answer_at_once(Options& options)
{
    if (options.parser.isSet(options.help)) {
        print(stdout, help_of(options.parser));
        return 0;
    }
    if (options.parser.isSet(options.version)) {
        print(stdout, QStringLiteral("%1 %2\n").arg(QLatin1String(name), QLatin1String(TOVRANE_VERSION)));
        return 0;
    }
    return std::nullopt;
}

QStringList arguments_of(int argc, char* argv[])
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    return arguments;
}

}  // namespace

int main(int argc, char* argv[])
{
    // The command line is read before the window system is asked for
    // anything, so --help, --version and a usage error need no display.
    Options options;
    if (!options.parser.parse(arguments_of(argc, argv))) {
        print(stderr, QLatin1String(name) + QStringLiteral(": ") + options.parser.errorText() + '\n'
                          + help_of(options.parser));
        return 2;
    }
    if (const std::optional<int> code = answer_at_once(options))
        return *code;
    if (!options.parser.positionalArguments().isEmpty()) {
        print(stderr, QLatin1String(name) + QStringLiteral(": unexpected argument ")
                          + options.parser.positionalArguments().first() + '\n' + help_of(options.parser));
        return 2;
    }

    QApplication app(argc, argv);
    QApplication::setApplicationName(QLatin1String(name));
    QApplication::setApplicationVersion(QLatin1String(TOVRANE_VERSION));
    QSerialPort ser;
    serial_link::configure_port(ser);
    QWidget root;
    panel::build_window(root, ser);
    root.show();
    panel::apply_start_options(root,
                               options.parser.isSet(options.port) ? std::optional(options.parser.value(options.port))
                                                                  : std::nullopt,
                               options.parser.isSet(options.connect));
    return app.exec();
}
