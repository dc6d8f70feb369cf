// tovrane-ctl: drives the machine from the command line, with the panel's
// frames and timing, for scripts, for computers without a display, and for
// recording a climb.

#include "cli/command_line.hpp"
#include "ctl/commands.hpp"
#include "ctl/program_run.hpp"
#include "ctl/record.hpp"
#include "ctl/run.hpp"
#include "history/location.hpp"
#include "link/journal.hpp"
#include "link/port_list.hpp"
#include "link/serial_link.hpp"
#include "protocol/console.hpp"
#include "workout/program.hpp"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QSerialPort>

#include <optional>
#include <exception>
#include <memory>
#include <vector>

namespace {

constexpr const char* name = "tovrane-ctl";

const QString synopsis = QStringLiteral("[options] COMMAND [COMMAND...]");

int refuse(const QString& why)
{
    return protocol::usage_error(name, why.toStdString());
}

// Every watch's record, opened before anything is sent.
std::vector<ctl::File> open_records(const std::vector<ctl::Command>& commands)
{
    std::vector<ctl::File> records;
    for (const ctl::Command& command : commands)
        records.push_back(command.output ? ctl::open_record(command.word, *command.output, command.append) : nullptr);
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
        QStringLiteral("When Ctrl+C, SIGTERM, SIGHUP or a closed standard output ends the run, send Stop before "
                       "exiting (a program always does)."));
    const QCommandLineOption journal(QStringLiteral("journal"),
                                     QStringLiteral("Append every exchange to FILE, a CSV journal: time, source, "
                                                    "action, sent, received, result."),
                                     QStringLiteral("FILE"));
    const QCommandLineOption list_ports(QStringLiteral("list-ports"),
                                        QStringLiteral("Print the serial ports of this computer, one a line."));
    const cli::StandardOptions standard;
    parser.addOptions({port, stop_on_interrupt, journal, list_ports, standard.help, standard.version});
    // "speed -3" is a command and its number, not an option.
    parser.setOptionsAfterPositionalArgumentsMode(QCommandLineParser::ParseAsPositionalArguments);
    if (!parser.parse(QCoreApplication::arguments())) {
        // An option of the program command, typed before the command.
        for (const char* own : {"dry-run", "interval", "output", "append", "keep", "climber", "history"})
            if (parser.unknownOptionNames().contains(QLatin1String(own)))
                return refuse(QStringLiteral("--%1 is an option of program (or watch): it goes after the command, as "
                                             "in program --%1 FILE")
                                  .arg(QLatin1String(own)));
        return refuse(parser.errorText());
    }
    if (const std::optional<int> code = cli::answer_help_or_version(
            parser, standard, name, synopsis, '\n' + QString::fromLatin1(ctl::command_help)))
        return *code;

    std::vector<ctl::Command> commands;
    try {
        commands = ctl::parse_commands(parser.positionalArguments());
    } catch (const ctl::UsageError& bad) {
        return refuse(QString::fromStdString(bad.what()));
    }
    if (commands.empty() && !parser.isSet(list_ports))
        return refuse(QStringLiteral("no command given"));

    // A workout program is read whole before anything is opened: every fault
    // of the file is said, with its line, and nothing is sent.
    std::optional<workout::Program> program;
    if (commands.size() == 1 && commands.front().kind == ctl::Kind::program) {
        try {
            program = workout::read_program(commands.front().program_file.toLocal8Bit().toStdString());
        } catch (const workout::ProgramError& faults) {
            for (const std::string& fault : faults.messages())
                protocol::print_diagnostic(std::string(name) + ": " + fault);
            return 2;
        }
        if (commands.front().dry_run) {
            ctl::print_timeline(*program);
            return 0;
        }
    }
    std::optional<history::Location> keep_in;
    if (program && commands.front().keep) {
        if (parser.isSet(journal))
            return refuse(QStringLiteral("program --keep keeps the journal in the run's folder: it takes no --journal"));
        try {
            keep_in = history::chosen_location(commands.front().history.value_or(QString()));
        } catch (const history::HistoryError& bad) {
            return refuse(QStringLiteral("program --history: ") + QString::fromUtf8(bad.what()));
        }
    }
    if (!commands.empty() && !parser.isSet(port))
        return refuse(QStringLiteral("no --port given: the commands need the machine's serial port"));
    if (parser.isSet(port) && parser.value(port).isEmpty())
        return refuse(QStringLiteral("--port needs the name of a serial port, not an empty word"));

    if (parser.isSet(list_ports)) {
        const std::vector<serial_link::PortDescription> ports = serial_link::list_ports();
        if (ports.empty())
            cli::print(stderr, QStringLiteral("tovrane-ctl: no serial ports found\n"));
        for (const serial_link::PortDescription& found : ports)
            cli::print(stdout, serial_link::port_line(found) + '\n');
    }
    if (commands.empty())
        return 0;

    // Declared in this order so that the writer ends after the journal hands
    // it its last lines, and before the records it writes to are closed.
    std::vector<ctl::File> records;
    const auto writer = std::make_shared<serial_link::BackgroundWriter>(
        name, [](const std::string& line) { protocol::print_diagnostic(line); });
    std::shared_ptr<serial_link::Journal> kept;
    try {
        records = open_records(commands);
        if (parser.isSet(journal))
            kept = std::make_shared<serial_link::Journal>(parser.value(journal), name, writer);
    } catch (const std::exception& bad) {
        return refuse(QString::fromStdString(bad.what()));
    }
    QSerialPort ser;
    serial_link::configure_port(ser);
    if (kept)
        serial_link::keep_journal(ser, kept);
    return ctl::run_commands(
        ser, {parser.value(port), parser.isSet(stop_on_interrupt), program ? &*program : nullptr, keep_in, writer}, commands,
        records);
}
