// tovrane-plot: draws climb records (tovrane-ctl watch's CSV) as speed and
// length over time, in a window, live while they grow, or into a picture
// file without a display.

#include "cli/command_line.hpp"
#include "cli/display_check.hpp"
#include "cli/terminal.hpp"
#include "plot/chart.hpp"
#include "plot/plot_window.hpp"
#include "protocol/console.hpp"

#include <QApplication>
#include <QCommandLineParser>
#include <QFileInfo>
#include <QMessageBox>
#include <QRegularExpression>

#include <exception>
#include <memory>
#include <optional>

namespace {

// Stands in front of each diagnostic printed here and is also Qt's application name.
constexpr const char* name = "tovrane-plot";

// The parser together with the options it knows. The option objects stay as members because main
// asks the parser for each by its object. A new option needs both a member here and a place in the
// addOptions list, or the parser refuses it as unknown.
struct Options {
    QCommandLineParser parser;
    QCommandLineOption follow{QStringLiteral("follow"),
                              QStringLiteral("Keep reading the records as they grow, and keep the newest part in sight.")};
    QCommandLineOption journal{QStringLiteral("journal"),
                               QStringLiteral("Mark the commands of FILE, a journal of tovrane-ctl or tovrane-panel, on "
                                              "the time axis."),
                               QStringLiteral("FILE")};
    QCommandLineOption output{QStringLiteral("output"),
                              QStringLiteral("Draw into FILE, a PNG, SVG or PDF picture by its ending, and exit; needs no display."),
                              QStringLiteral("FILE")};
    // The option itself carries no default: main starts from 1200x800 and looks here only when
    // --size is given, so this text and that value have to agree.
    QCommandLineOption size{QStringLiteral("size"), QStringLiteral("The picture's size in pixels (default 1200x800)."),
                            QStringLiteral("WxH")};
    cli::StandardOptions standard;

    Options()
    {
        parser.setApplicationDescription(QStringLiteral(
            "Draws Tovrane climb records, the CSV of tovrane-ctl watch, as speed (m/min) above length (m) over time.\n"
            "In the window: the wheel (or + and -) zooms around the pointer, dragging (or the arrow keys) pans,\n"
            "a double-click (or Home) shows everything again, Ctrl+S saves the view as PNG, SVG or PDF."));
        parser.addOptions({follow, journal, output, size, standard.help, standard.version});
        parser.addPositionalArgument(QStringLiteral("RECORD.csv"), QStringLiteral("One or more records to draw."),
                                     QStringLiteral("RECORD.csv..."));
    }
};

// A picture past this in either direction costs seconds and gigabytes.
constexpr int largest_side = 10000;

// Reads "1200x800" as a size; another form or a side out of range gives nothing. Five digits at
// most keep toInt far from overflow: "99999x800" fits the form and then fails on largest_side,
// "199x150" on the smallest width. The limits themselves are accepted.
std::optional<QSize> size_of(const QString& text)
{
    static const QRegularExpression form(QStringLiteral("^(\\d{1,5})x(\\d{1,5})$"));
    const QRegularExpressionMatch match = form.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    const QSize size(match.captured(1).toInt(), match.captured(2).toInt());
    if (size.width() < 200 || size.height() < 150 || size.width() > largest_side || size.height() > largest_side)
        return std::nullopt;
    return size;
}

// Returns once the message box is closed. It makes a QApplication of its own, and a process may
// have only one at a time, so main calls it before making its own and then leaves. The display
// check's text speaks of "the line above", so the diagnostic has to be printed first.
void show_in_a_window(int argc, char* argv[], const std::string& message)
{
    std::optional<cli::DisplayCheck> display_check(std::in_place, name, "the line above says why the file was not drawn");
    QApplication app(argc, argv);
    display_check.reset();
    QMessageBox::critical(nullptr, QStringLiteral("Tovrane climb record"),
                          QStringLiteral("This file cannot be drawn:\n\n") + QString::fromStdString(message));
}

int refuse(const std::string& why)
{
    return protocol::usage_error(name, why);
}

}  // namespace

int main(int argc, char* argv[])
{
    Options options;
    QCommandLineParser& parser = options.parser;
    // parse() rather than process(): it needs no application object and returns false instead of
    // ending the process, so a wrong command line is refused before QApplication is made.
    if (!parser.parse(cli::arguments_of(argc, argv)))
        return refuse(parser.errorText().toStdString());
    // Comes before the check for records, so that --help alone is answered and not refused.
    if (const std::optional<int> code
        = cli::answer_help_or_version(parser, options.standard, name, QStringLiteral("[options] RECORD.csv...")))
        return *code;
    const QStringList paths = parser.positionalArguments();
    if (paths.isEmpty())
        return refuse("no record given");
    const bool to_file = parser.isSet(options.output);
    const QString output = parser.value(options.output);
    // Checked before a record is read. Only the part after the last dot counts, in either case:
    // "climb.v2.PNG" passes.
    if (to_file && !QStringList{"png", "svg", "pdf"}.contains(QFileInfo(output).suffix().toLower()))
        return refuse("--output \"" + output.toStdString() + "\": a picture ends in .png, .svg or .pdf");
    QSize size(1200, 800);
    if (parser.isSet(options.size)) {
        const std::optional<QSize> asked = size_of(parser.value(options.size));
        if (!asked)
            return refuse("--size \"" + parser.value(options.size).toStdString()
                          + "\": WIDTHxHEIGHT in pixels, from 200x150 to 10000x10000");
        if (!to_file)
            return refuse("--size is the size of a picture: it needs --output");
        size = *asked;
    }
    if (to_file && parser.isSet(options.follow))
        return refuse("--follow keeps a window open: it does not go with --output");

    plot::Chart chart;
    // Records and journal both throw NotARecord, so one handler serves them, and the first file
    // that fails ends the run.
    try {
        // A record followed before its watch has made it is waited for.
        for (const QString& path : paths)
            chart.records.push_back(parser.isSet(options.follow) && !QFileInfo::exists(path)
                                        ? std::make_unique<plot::Record>(path, plot::Record::AwaitHeader{})
                                        : std::make_unique<plot::Record>(path));
        if (parser.isSet(options.journal))
            chart.journal = plot::read_journal(parser.value(options.journal));
    } catch (const plot::NotARecord& bad) {
        // As cat or gnuplot say a missing file: no usage to point at.
        protocol::print_diagnostic(std::string(name) + ": " + bad.what());
        // Started from a file manager, nobody reads standard error: the window says it.
        if (!to_file && !cli::is_terminal(stderr))
            show_in_a_window(argc, argv, bad.what());
        // 2 stands for input that cannot be read, 1 further down for a picture that cannot be
        // written.
        return 2;
    }
    // Skipped rows only bring a warning, and the rest is drawn. The loop runs once, before the
    // window opens, so it does not tell of rows read later with --follow.
    for (const auto& record : chart.records)
        if (record->skipped() > 0)
            protocol::print_diagnostic(std::string(name) + ": " + record->path().toStdString() + ": "
                                       + std::to_string(record->skipped()) + " rows skipped that do not parse, the first at line "
                                       + std::to_string(record->first_skipped_line()));

    // A picture needs no display: Qt's offscreen platform draws it.
    if (to_file)
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Held only while QApplication is made, since Qt ends the process when it cannot reach a
    // display. The optional lets it be dropped right after, where a block would end app as well.
    std::optional<cli::DisplayCheck> display_check(std::in_place, name,
                                                   "--output FILE draws a picture without one; for the window, "
                                                   "start it from a desktop session or set DISPLAY to a running X "
                                                   "server");
    QApplication app(argc, argv);
    display_check.reset();
    QApplication::setApplicationName(QLatin1String(name));
    QApplication::setApplicationVersion(QLatin1String(TOVRANE_VERSION));
    if (to_file) {
        try {
            // Has to come after QApplication, which Qt's fonts need.
            plot::save_picture(output, size, chart, plot::whole_view(chart));
        } catch (const std::exception& failure) {
            protocol::print_diagnostic(std::string(name) + ": " + failure.what());
            return 1;
        }
        return 0;
    }
    // The records are held by unique_ptr, so the chart can only be moved: from here on the window
    // owns it.
    plot::PlotWindow window(std::move(chart), parser.isSet(options.follow));
    window.show();
    return app.exec();
}
