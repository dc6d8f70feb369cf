#include "link/journal.hpp"

#include "link/durable_file.hpp"
#include "link/serial_link.hpp"
#include "protocol/console.hpp"

#include <QDateTime>

#include <cerrno>
#include <cstring>
#include <exception>

namespace serial_link {

namespace {

std::string now_utc()
{
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toStdString();
}

// The journal a port's events go to, kept on the port like its loss watch.
class JournalOfPort : public QObject {
public:
    JournalOfPort(QSerialPort& ser, std::shared_ptr<Journal> journal) : QObject(&ser), journal(std::move(journal)) {}
    std::shared_ptr<Journal> journal;
};

Journal* journal_of(QSerialPort& ser)
{
    for (QObject* child : ser.children())
        if (auto* kept = dynamic_cast<JournalOfPort*>(child))
            return kept->journal.get();
    return nullptr;
}

}  // namespace

std::string hex_bytes(std::span<const std::uint8_t> bytes)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    for (std::uint8_t byte : bytes) {
        if (!text.empty())
            text += ' ';
        text += digits[byte >> 4];
        text += digits[byte & 0x0F];
    }
    return text;
}

std::string csv_field(std::string_view text)
{
    if (text.find_first_of(",\"\r\n") == std::string_view::npos)
        return std::string(text);
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"')
            quoted += '"';
        quoted += c;
    }
    return quoted + '"';
}

Journal::Journal(const QString& path, std::string source, std::shared_ptr<BackgroundWriter> writer)
    : path_(path), source_(std::move(source)), file_(std::make_shared<File>()), writer_(std::move(writer))
{
    const std::string named = "the journal \"" + path.toStdString() + "\"";
    file_->path = path.toStdString();
    // "a+": every write goes to the end, and the first line can be read.
    std::FILE* file = std::fopen(path.toLocal8Bit().constData(), "a+b");
    if (!file)
        throw JournalError("cannot open " + named + ": " + std::strerror(errno));
    std::rewind(file);
    std::string first;
    for (int c = std::fgetc(file); c != EOF && c != '\n' && first.size() <= journal_header.size(); c = std::fgetc(file))
        first += static_cast<char>(c);
    if (!first.empty() && first.back() == '\r')
        first.pop_back();
    std::fseek(file, 0, SEEK_END);
    if (std::ftell(file) <= 0) {
        // A new journal: its folder's entry for it goes on the disk too.
        if (!sync_folder_of(path.toStdString())) {
            const std::string why = std::strerror(errno);
            std::fclose(file);
            throw JournalError("cannot open " + named + ": " + why);
        }
        pending_start_ = std::string(journal_header) + "\n";
    } else if (first != journal_header) {
        std::fclose(file);
        throw JournalError(named + ": its first line is not \"" + std::string(journal_header)
                           + "\": not a journal, left as it is");
    } else if (!ends_with_line_end(file)) {
        pending_start_ = "\n";
    }
    file_->handle = file;
}

Journal::~Journal()
{
    std::shared_ptr<File> file = file_;
    auto close = [file] {
        if (file->handle)
            std::fclose(file->handle);
        file->handle = nullptr;
    };
    if (writer_)
        writer_->post_always(close);
    else
        close();
}

void Journal::begin(std::string action)
{
    finish_line("ok");
    action_ = std::move(action);
    event_time_ = now_utc();
    event_lines_ = 0;
    in_event_ = true;
}

void Journal::sent(std::span<const std::uint8_t> bytes)
{
    if (!in_event_)
        return;
    finish_line("ok");
    start_line(event_lines_ == 0 ? event_time_ : now_utc(), action_, hex_bytes(bytes));
}

void Journal::received(std::span<const std::uint8_t> bytes)
{
    if (!in_event_)
        return;
    // A second read after the exchange (Monitor length's) is a line of its own.
    if (part_ != Part::sent) {
        finish_line("ok");
        start_line(event_lines_ == 0 ? event_time_ : now_utc(), action_, "");
    }
    put(hex_bytes(bytes) + ",");
    part_ = Part::received;
}

void Journal::end(const std::string& result)
{
    if (!in_event_)
        return;
    in_event_ = false;
    if (part_ == Part::none && event_lines_ == 0)
        start_line(event_time_, action_, "");
    finish_line(result);
}

void Journal::note(const std::string& action, const std::string& result)
{
    // The event under way came first: its line, cut short by what is noted, goes first.
    if (in_event_ && event_lines_ == 0)
        start_line(event_time_, action_, "");
    finish_line(result);
    const int event_lines = event_lines_;
    start_line(now_utc(), action, "");
    finish_line(result);
    event_lines_ = event_lines;
}

void Journal::start_line(const std::string& time, const std::string& action, const std::string& sent)
{
    put(pending_start_ + csv_field(time) + ',' + csv_field(source_) + ',' + csv_field(action) + ',' + sent + ',', true);
    pending_start_.clear();
    part_ = Part::sent;
    ++event_lines_;
}

void Journal::finish_line(const std::string& result)
{
    if (part_ == Part::none)
        return;
    put((part_ == Part::sent ? "," : "") + csv_field(result) + "\n");
    part_ = Part::none;
}

void Journal::put(const std::string& text, bool starts_line)
{
    if (!writer_) {
        file_->write(text);
        return;
    }
    // The rest of a line whose part was dropped is dropped with it.
    if (cut_short_ && !starts_line)
        return;
    const std::string taken = cut_short_ && !taken_ends_line_ ? "\n" + text : text;
    if (!writer_->post([file = file_, taken] { file->write(taken); })) {
        cut_short_ = true;
        return;
    }
    cut_short_ = false;
    taken_ends_line_ = taken.back() == '\n';
}

void Journal::File::write(const std::string& text)
{
    if (!handle)
        return;
    if (!write_durably(handle, text)) {
        // The machine's control goes on without the journal.
        const std::string line = "journal \"" + path + "\": writing failed: " + std::strerror(errno)
            + "; journaling stopped";
        if (say)
            say(line);
        else
            protocol::print_diagnostic(line);
        std::fclose(handle);
        handle = nullptr;
    }
}

void keep_journal(QSerialPort& ser, const std::shared_ptr<Journal>& journal)
{
    // One journal a port: a new one (the next run's) takes the place of the last.
    const QObjectList children = ser.children();
    for (QObject* child : children)
        if (dynamic_cast<JournalOfPort*>(child))
            delete child;
    new JournalOfPort(ser, journal);
    Journal* kept = journal.get();
    tap_traffic(ser, {[kept](std::span<const std::uint8_t> bytes) { kept->sent(bytes); },
                      [kept](std::span<const std::uint8_t> bytes) { kept->received(bytes); },
                      [kept](const std::string& message) { kept->note("lost", message); }});
}

void let_go_journal(QSerialPort& ser)
{
    const QObjectList children = ser.children();
    for (QObject* child : children)
        if (dynamic_cast<JournalOfPort*>(child))
            delete child;
    tap_traffic(ser, {});
}

void journal_note(QSerialPort& ser, const std::string& action, const std::string& result)
{
    if (Journal* journal = journal_of(ser))
        journal->note(action, result);
}

void journaled(QSerialPort& ser, const std::string& action, const std::function<void()>& run)
{
    Journal* journal = journal_of(ser);
    if (!journal) {
        run();
        return;
    }
    journal->begin(action);
    try {
        run();
    } catch (const std::exception& failure) {
        journal->end(failure.what());
        throw;
    } catch (const Interrupted& cut) {
        journal->end(cut.what());
        throw;
    }
    journal->end("ok");
}

}  // namespace serial_link
