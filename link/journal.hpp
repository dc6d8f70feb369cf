#pragma once

// A journal of every exchange on the port, for the question "what did the
// panel send at 10:32?": CSV (RFC 4180) with the header
//   time,source,action,sent,received,result
// one line an exchange, appended to a file. A line is written as soon as its
// frame has gone out and completed as the reply and the result come, each
// part put on the disk at once: a process that ends in the middle of an
// exchange still leaves every frame it sent, on a last line that stops
// after `sent` or `received`.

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
    // Opens the file for appending; throws JournalError, also for a file
    // whose first line is not the header (a climb record, say). The header
    // is written before the first line when the file is new or empty; the
    // first line starts on a line of its own after a partial one.
    Journal(const QString& path, std::string source);
    ~Journal();
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    // One event: the exchanges that ran during it, each a line of its own,
    // all with the event's action; the last carries the result ("ok", or the
    // failure's text), the ones before it "ok". An event without an exchange
    // is one line with empty bytes. A note that comes in the middle of an
    // exchange (a loss) completes its line with the note's text first.
    void begin(std::string action);
    void sent(std::span<const std::uint8_t> bytes);
    void received(std::span<const std::uint8_t> bytes);
    void end(const std::string& result);

    // A line of its own, at once: a lost device.
    void note(const std::string& action, const std::string& result);

    // Where a write that failed (a full disk) is said, once; standard error
    // unless set. The machine's control goes on without the journal.
    void on_failure(std::function<void(const std::string& line)> say) { say_ = std::move(say); }

private:
    // How far the line being written has got.
    enum class Part { none, sent, received };
    void start_line(const std::string& time, const std::string& action, const std::string& sent);
    void finish_line(const std::string& result);
    void put(const std::string& text);

    QString path_;
    std::string source_;
    std::FILE* file_ = nullptr;
    std::string pending_start_;  // the header, or a line's end after a partial last line
    bool in_event_ = false;      // within begin .. end
    std::string action_;
    std::string event_time_;
    int event_lines_ = 0;
    Part part_ = Part::none;
    std::function<void(const std::string& line)> say_;
};

// Records every exchange on ser in the journal, and every loss; a journal
// kept for ser before is let go.
void keep_journal(QSerialPort& ser, const std::shared_ptr<Journal>& journal);

// The journal kept for ser, if any, is let go (and closed once nothing else
// holds it): what happens on the port from here on is no part of it.
void let_go_journal(QSerialPort& ser);

// Runs one event of the journal kept for ser (if any) under the action's
// word; a failure is recorded with its text and thrown on.
void journaled(QSerialPort& ser, const std::string& action, const std::function<void()>& run);

// A line of its own in the journal kept for ser (if any): a reopened port.
void journal_note(QSerialPort& ser, const std::string& action, const std::string& result);

// "A0 01 00 72 70"
std::string hex_bytes(std::span<const std::uint8_t> bytes);

// A field as RFC 4180 writes it: quoted when it holds a comma, a quote, a
// line feed or a carriage return (which a reader would take for a line's end).
std::string csv_field(std::string_view text);

}  // namespace serial_link
