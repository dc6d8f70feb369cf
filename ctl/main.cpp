// tovrane-ctl: drives the machine from the command line, with the panel's
// frames and timing, for scripts, for computers without a display, and for
// recording a climb.

#include "ctl/commands.hpp"
#include "ctl/run.hpp"
#include "link/port_list.hpp"
#include "link/serial_link.hpp"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QSerialPort>

#include <cstdio>

namespace {

constexpr int usage_error = 2;

void print(std::FILE* stream, const QString& text)
{
    std::fputs(text.toLocal8Bit().constData(), stream);
    std::fflush(stream);
}

QString usage(const QCommandLineParser& parser)
{
    const QString text = parser.helpText();
    return QStringLiteral("Usage: tovrane-ctl [options] COMMAND [COMMAND...]") + text.mid(text.indexOf('\n'))
        + '\n' + QString::fromLatin1(ctl::command_help);
}

int refuse(const QCommandLineParser& parser, const QString& why)
{
    print(stderr, QStringLiteral("tovrane-ctl: ") + why + '\n' + usage(parser));
    return usage_error;
}

}  // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tovrane-ctl"));
    QCoreApplication::setApplicationVersion(QStringLiteral(TOVRANE_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Drives a Tovrane climbing machine over a serial line (9600 baud, 8N1), as the panel's buttons do."));
    const QCommandLineOption port({QStringLiteral("p"), QStringLiteral("port")},
                                  QStringLiteral("The serial port, exactly as the system names it (/dev/ttyUSB0, COM3)."),
                                  QStringLiteral("NAME"));
    const QCommandLineOption list_ports(QStringLiteral("list-ports"),
                                        QStringLiteral("Print the serial ports of this computer, one a line."));
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Show this help and exit."));
    const QCommandLineOption version({QStringLiteral("v"), QStringLiteral("version")},
                                     QStringLiteral("Show the version and exit."));
    parser.addOptions({port, list_ports, help, version});
    // "speed -3" is a command and its number, not an option.
    parser.setOptionsAfterPositionalArgumentsMode(QCommandLineParser::ParseAsPositionalArguments);
    if (!parser.parse(QCoreApplication::arguments()))
        return refuse(parser, parser.errorText());
    if (parser.isSet(help)) {
        print(stdout, usage(parser));
        return 0;
    }
    if (parser.isSet(version)) {
        print(stdout, QStringLiteral("tovrane-ctl %1\n").arg(QStringLiteral(TOVRANE_VERSION)));
        return 0;
    }

    std::vector<ctl::Command> commands;
    try {
        commands = ctl::parse_commands(parser.positionalArguments());
    } catch (const ctl::UsageError& bad) {
        return refuse(parser, QString::fromStdString(bad.what()));
    }
    if (commands.empty() && !parser.isSet(list_ports))
        return refuse(parser, QStringLiteral("no command given"));
    if (!commands.empty() && !parser.isSet(port))
        return refuse(parser, QStringLiteral("no --port given: the commands need the machine's serial port"));

    if (parser.isSet(list_ports)) {
        const std::vector<serial_link::PortDescription> ports = serial_link::list_ports();
        if (ports.empty())
            print(stderr, QStringLiteral("tovrane-ctl: no serial ports found\n"));
        for (const serial_link::PortDescription& found : ports)
            print(stdout, serial_link::port_line(found) + '\n');
    }
    if (commands.empty())
        return 0;
    QSerialPort ser;
    serial_link::configure_port(ser);
    return ctl::run_commands(ser, parser.value(port), commands);
}
