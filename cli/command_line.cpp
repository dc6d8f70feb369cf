#include "cli/command_line.hpp"

namespace cli {

QStringList arguments_of(int argc, char* argv[])
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    return arguments;
}

void print(std::FILE* stream, const QString& text)
{
    std::fputs(text.toLocal8Bit().constData(), stream);
    std::fflush(stream);
}

QString help_text(const QCommandLineParser& parser, const char* program, const QString& synopsis, const QString& more)
{
    const QString text = parser.helpText();
    return QStringLiteral("Usage: %1 %2").arg(QLatin1String(program), synopsis) + text.mid(text.indexOf('\n')) + more;
}

std::optional<int> answer_help_or_version(const QCommandLineParser& parser, const StandardOptions& standard,
                                          const char* program, const QString& synopsis, const QString& more)
{
    if (parser.isSet(standard.help)) {
        print(stdout, help_text(parser, program, synopsis, more));
        return 0;
    }
    if (parser.isSet(standard.version)) {
        print(stdout, QStringLiteral("%1 %2\n").arg(QLatin1String(program), QLatin1String(TOVRANE_VERSION)));
        return 0;
    }
    return std::nullopt;
}

std::optional<QString> climber_name_fault(const QString& name)
{
    const QList<uint> characters = name.toUcs4();
    if (characters.size() > longest_climber_name)
        return QStringLiteral("a climber's name is at most %1 characters, not %2")
            .arg(longest_climber_name)
            .arg(characters.size());
    for (const uint c : characters)
        if (!QChar::isPrint(c))
            return QStringLiteral("a climber's name is one line of printable text, without U+%1")
                .arg(QString::number(quint32(c), 16).toUpper().rightJustified(4, QLatin1Char('0')));
    return std::nullopt;
}

}  // namespace cli
