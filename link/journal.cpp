#include "link/journal.hpp"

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
    if (text.find_first_of(",\"\n") == std::string_view::npos)
        return std::string(text);
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"')
            quoted += '"';
        quoted += c;
    }
    return quoted + '"';
}

Journal::Journal(const QString& path, std::string source) : path_(path), source_(std::move(source))
{
    file_ = std::fopen(path.toLocal8Bit().constData(), "ab");
    if (!file_)
        throw JournalError("cannot open the journal \"" + path.toStdString() + "\": " + std::strerror(errno));
    std::fseek(file_, 0, SEEK_END);
    needs_header_ = std::ftell(file_) <= 0;
}

Journal::~Journal()
{
    if (file_)
        std::fclose(file_);
}

void Journal::begin(std::string action)
{
    action_ = std::move(action);
    lines_.assign(1, Line{now_utc()});
    open_ = true;
}

void Journal::sent(std::span<const std::uint8_t> bytes)
{
    if (!open_)
        return;
    if (lines_.back().has_sent || lines_.back().has_received)
        lines_.push_back({now_utc()});
    lines_.back().sent = hex_bytes(bytes);
    lines_.back().has_sent = true;
}

void Journal::received(std::span<const std::uint8_t> bytes)
{
    if (!open_)
        return;
    // A second read after the exchange (Monitor length's) is a line of its own.
    if (lines_.back().has_received)
        lines_.push_back({now_utc()});
    lines_.back().received = hex_bytes(bytes);
    lines_.back().has_received = true;
}

void Journal::end(const std::string& result)
{
    if (!open_)
        return;
    open_ = false;
    for (std::size_t i = 0; i < lines_.size(); ++i)
        write(action_, lines_[i], i + 1 == lines_.size() ? result : "ok");
    lines_.clear();
}

void Journal::note(const std::string& action, const std::string& result)
{
    write(action, Line{now_utc()}, result);
}

void Journal::write(const std::string& action, const Line& line, const std::string& result)
{
    if (!file_)
        return;
    std::string text;
    if (needs_header_)
        text = std::string(journal_header) + "\n";
    text += csv_field(line.time) + ',' + csv_field(source_) + ',' + csv_field(action) + ',' + line.sent + ','
        + line.received + ',' + csv_field(result) + "\n";
    if (std::fputs(text.c_str(), file_) < 0 || std::fflush(file_) != 0) {
        // The machine's control goes on without the journal.
        protocol::print_diagnostic("journal \"" + path_.toStdString() + "\": writing failed: "
                                   + std::strerror(errno) + "; journaling stopped");
        std::fclose(file_);
        file_ = nullptr;
        return;
    }
    needs_header_ = false;
}

void keep_journal(QSerialPort& ser, const std::shared_ptr<Journal>& journal)
{
    new JournalOfPort(ser, journal);
    Journal* kept = journal.get();
    tap_traffic(ser, {[kept](std::span<const std::uint8_t> bytes) { kept->sent(bytes); },
                      [kept](std::span<const std::uint8_t> bytes) { kept->received(bytes); },
                      [kept](const std::string& message) { kept->note("lost", message); }});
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
    }
    journal->end("ok");
}

}  // namespace serial_link
