// tovrane-history: the history of the runs kept by tovrane-workout and
// tovrane-ctl, local or shared by a gym's desks, from the command line.

#include "cli/command_line.hpp"
#include "history/run.hpp"
#include "history_cli/commands.hpp"

#include <QCommandLineParser>
#include <QCoreApplication>

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QLatin1String(history_cli::name));
    QCoreApplication::setApplicationVersion(QStringLiteral(TOVRANE_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Lists, sums and imports the runs of a Tovrane climbing machine kept by tovrane-workout and tovrane-ctl."));
    const QCommandLineOption history_option(
        QStringLiteral("history"), QStringLiteral("The history: sqlite:PATH or postgresql://[USER@][HOST][:PORT]/DATABASE."),
        QStringLiteral("URL"));
    const QCommandLineOption desk_option(
        QStringLiteral("desk"), QStringLiteral("The desk that imports runs, else $TOVRANE_DESK, else the host name."),
        QStringLiteral("NAME"));
    const cli::StandardOptions standard;
    parser.addOptions({history_option, desk_option, standard.help, standard.version});
    // The command's own options come after it and are its parser's.
    parser.setOptionsAfterPositionalArgumentsMode(QCommandLineParser::ParseAsPositionalArguments);
    const QString synopsis = QStringLiteral("[--history URL] [--desk NAME] COMMAND [OPTIONS]");
    if (!parser.parse(QCoreApplication::arguments()))
        return history_cli::refuse(parser.errorText());
    if (const std::optional<int> code = cli::answer_help_or_version(parser, standard, history_cli::name, synopsis,
                                                                    '\n' + QString::fromLatin1(history_cli::command_help)))
        return *code;
    QStringList words = parser.positionalArguments();
    if (words.isEmpty())
        return history_cli::refuse(QStringLiteral("no command given"));
    if (parser.isSet(history_option) && parser.value(history_option).isEmpty())
        return history_cli::refuse(QStringLiteral("--history needs a URL, not an empty word"));
    if (parser.isSet(desk_option)) {
        if (const QString fault = history::desk_name_fault(parser.value(desk_option)); !fault.isEmpty())
            return history_cli::refuse(QStringLiteral("--desk: ") + fault);
        history::use_desk_name(parser.value(desk_option));
    }
    const QString command = words.takeFirst();
    return history_cli::run_command(parser.value(history_option), command, words);
}
