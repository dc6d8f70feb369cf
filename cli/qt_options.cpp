#include "cli/qt_options.hpp"

#include "protocol/console.hpp"

namespace cli {

namespace {

// Qt's own options that start as -p does.
bool is_qt_p_option(const QString& word)
{
    for (const char* qt : {"-platform", "-platformpluginpath", "-platformtheme", "-plugin"})
        if (word == QLatin1String(qt))
            return true;
    return false;
}

}  // namespace

std::optional<QString> one_dash_long_option(const QStringList& arguments, const OwnOptions& own)
{
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& word = arguments.at(i);
        if (own.valued.contains(word)) {
            ++i;  // its value, whatever it looks like
            continue;
        }
        if (word.startsWith('-') && !word.startsWith(QLatin1String("--"))
            && own.long_names.contains(word.mid(1).section('=', 0, 0)))
            return word;
    }
    return std::nullopt;
}

QStringList own_arguments(const QStringList& arguments, const OwnOptions& own)
{
    QStringList kept{arguments.first()};
    bool after_qt_option = false;
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& word = arguments.at(i);
        const bool attached = !own.attached.isEmpty() && word.startsWith(own.attached)
            && word.size() > own.attached.size() && !is_qt_p_option(word);
        const bool qt_option = word.size() > 1 && word.startsWith('-') && !word.startsWith(QLatin1String("--"))
            && !own.short_words.contains(word) && !attached;
        if (qt_option || (after_qt_option && !word.startsWith('-'))) {
            after_qt_option = true;
            continue;
        }
        after_qt_option = false;
        kept.append(word);
        if (own.valued.contains(word) && i + 1 < arguments.size())
            kept.append(arguments.at(++i));
    }
    return kept;
}

std::optional<int> read_window_command_line(QCommandLineParser& parser, const StandardOptions& standard,
                                            const OwnOptions& own, const QStringList& arguments, const char* program,
                                            const QString& synopsis, const std::string& whose)
{
    if (const std::optional<QString> word = one_dash_long_option(arguments, own))
        return protocol::usage_error(program, "unknown option " + word->toStdString() + ": " + whose
                                                  + " take two dashes, -" + word->toStdString());
    if (!parser.parse(own_arguments(arguments, own)))
        return protocol::usage_error(program, parser.errorText().toStdString());
    return answer_help_or_version(parser, standard, program, synopsis);
}

}  // namespace cli
