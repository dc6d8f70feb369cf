#pragma once

// A journal of every exchange on the port, for the question "what did the
// panel send at 10:32?": CSV (RFC 4180) with the header
//   time,source,action,sent,received,result
// one line an exchange, appended to a file and flushed line by line.

#include <QSerialPort>
#include <QString>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace serial_link {

inline constexpr std::string_view journal_header = "time,source,action,sent,received,result";

// A journal file that could not be opened.
class JournalError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Journal {
public:
    // Opens the file for appending; throws JournalError. The header is
    // written before the first line when the file is new or empty.
    Journal(const QString& path, std::string source);
    ~Journal();
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    // One event: the exchanges that ran during it, each a line of its own,
    // all with the event's action; the last carries the result ("ok", or the
    // failure's text), the ones before it "ok". An event without an exchange
    // is one line with empty bytes.
    void begin(std::string action);
    void sent(std::span<const std::uint8_t> bytes);
    void received(std::span<const std::uint8_t> bytes);
    void end(const std::string& result);

    // A line of its own, at once: a lost device.
    void note(const std::string& action, const std::string& result);

private:
    struct Line {
        std::string time{};
        std::string sent{};
        std::string received{};
        bool has_sent = false;
        bool has_received = false;
    };
    void write(const std::string& action, const Line& line, const std::string& result);

    QString path_;
    std::string source_;
    std::FILE* file_ = nullptr;
    bool needs_header_ = false;
    bool open_ = false;  // within begin .. end
    std::string action_;
    std::vector<Line> lines_;
};

// Records every exchange on ser in the journal, and every loss.
void keep_journal(QSerialPort& ser, const std::shared_ptr<Journal>& journal);

// Runs one event of the journal kept for ser (if any) under the action's
// word; a failure is recorded with its text and thrown on.
void journaled(QSerialPort& ser, const std::string& action, const std::function<void()>& run);

// A line of its own in the journal kept for ser (if any): a reopened port.
void journal_note(QSerialPort& ser, const std::string& action, const std::string& result);

// "A0 01 00 72 70"
std::string hex_bytes(std::span<const std::uint8_t> bytes);

// A field as RFC 4180 writes it: quoted when it holds a comma, a quote or a line break.
std::string csv_field(std::string_view text);

}  // namespace serial_link
