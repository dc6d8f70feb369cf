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
    // A first look before the window system is asked for anything, so that
    // --help and --version work without a display. Qt's own options are
    // unknown here; QApplication takes them off the list below.
    Options early;
    if (early.parser.parse(arguments_of(argc, argv)))
        if (const std::optional<int> code = answer_at_once(early))
            return *code;

    QApplication app(argc, argv);
    QApplication::setApplicationName(QLatin1String(name));
    QApplication::setApplicationVersion(QLatin1String(TOVRANE_VERSION));
    Options options;
    if (!options.parser.parse(QApplication::arguments())) {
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
