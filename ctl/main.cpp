// tovrane-ctl: drives the machine from the command line, with the panel's
// frames and timing, for scripts, for computers without a display, and for
// recording a climb.

#include "ctl/commands.hpp"
#include "ctl/record.hpp"
#include "ctl/run.hpp"
#include "link/journal.hpp"
#include "link/port_list.hpp"
#include "link/serial_link.hpp"
#include "protocol/console.hpp"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QSerialPort>

#include <cstdio>
#include <exception>
#include <memory>
#include <vector>

namespace {

constexpr const char* name = "tovrane-ctl";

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

int refuse(const QString& why)
{
    return protocol::usage_error(name, why.toStdString());
}

// Every watch's record, opened before anything is sent.
std::vector<ctl::File> open_records(const std::vector<ctl::Command>& commands)
{
    std::vector<ctl::File> records;
    for (const ctl::Command& command : commands)
        records.push_back(command.output ? ctl::open_record(*command.output, command.append) : nullptr);
    return records;
}

}  // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QLatin1String(name));
    QCoreApplication::setApplicationVersion(QStringLiteral(TOVRANE_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Drives a Tovrane climbing machine over a serial line (9600 baud, 8N1), as the panel's buttons do."));
    const QCommandLineOption port({QStringLiteral("p"), QStringLiteral("port")},
                                  QStringLiteral("The serial port, exactly as the system names it (/dev/ttyUSB0, COM3)."),
                                  QStringLiteral("NAME"));
    const QCommandLineOption stop_on_interrupt(
        QStringLiteral("stop-on-interrupt"),
        QStringLiteral("When Ctrl+C or SIGTERM ends the run, send Stop before exiting."));
    const QCommandLineOption journal(QStringLiteral("journal"),
                                     QStringLiteral("Append every exchange to FILE, a CSV journal: time, source, "
                                                    "action, sent, received, result."),
                                     QStringLiteral("FILE"));
    const QCommandLineOption list_ports(QStringLiteral("list-ports"),
                                        QStringLiteral("Print the serial ports of this computer, one a line."));
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Show this help and exit."));
    const QCommandLineOption version({QStringLiteral("v"), QStringLiteral("version")},
                                     QStringLiteral("Show the version and exit."));
    parser.addOptions({port, stop_on_interrupt, journal, list_ports, help, version});
    // "speed -3" is a command and its number, not an option.
    parser.setOptionsAfterPositionalArgumentsMode(QCommandLineParser::ParseAsPositionalArguments);
    if (!parser.parse(QCoreApplication::arguments()))
        return refuse(parser.errorText());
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
        return refuse(QString::fromStdString(bad.what()));
    }
    if (commands.empty() && !parser.isSet(list_ports))
        return refuse(QStringLiteral("no command given"));
    if (!commands.empty() && !parser.isSet(port))
        return refuse(QStringLiteral("no --port given: the commands need the machine's serial port"));
    if (parser.isSet(port) && parser.value(port).isEmpty())
        return refuse(QStringLiteral("--port needs the name of a serial port, not an empty word"));

    if (parser.isSet(list_ports)) {
        const std::vector<serial_link::PortDescription> ports = serial_link::list_ports();
        if (ports.empty())
            print(stderr, QStringLiteral("tovrane-ctl: no serial ports found\n"));
        for (const serial_link::PortDescription& found : ports)
            print(stdout, serial_link::port_line(found) + '\n');
    }
    if (commands.empty())
        return 0;

    std::vector<ctl::File> records;
    std::shared_ptr<serial_link::Journal> kept;
    try {
        records = open_records(commands);
        if (parser.isSet(journal))
            kept = std::make_shared<serial_link::Journal>(parser.value(journal), name);
    } catch (const std::exception& bad) {
        return refuse(QString::fromStdString(bad.what()));
    }
    QSerialPort ser;
    serial_link::configure_port(ser);
    if (kept)
        serial_link::keep_journal(ser, kept);
    return ctl::run_commands(ser, {parser.value(port), parser.isSet(stop_on_interrupt)}, commands, records);
}
