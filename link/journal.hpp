#pragma once

// A journal of every exchange on the port, for the question "what did the
// panel send at 10:32?": CSV (RFC 4180) with the header
//   time,source,action,sent,received,result
// one line an exchange, appended to a file. A line is written as soon as its
// frame has gone out and completed as the reply and the result come, each
// part put on the disk at once: a process that ends in the middle of an
// exchange still leaves every frame it sent, on a last line that stops
// after `sent` or `received`.
//
// A journal kept beside a line that must keep its time writes through a
// BackgroundWriter: each part is handed to the writer's thread, in order,
// and the line's thread never waits on the disk. Its times are those of the
// exchanges, taken as they happen, however late the disk takes them. Parts
// the writer drops (its queue full) leave the line they belong to cut short,
// and the next line that is taken starts on a line of its own.

#include "link/background_writer.hpp"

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
    // With a writer, every write goes through it (the constructor's own
    // reading of the file excepted); without, it is made at once.
    Journal(const QString& path, std::string source, std::shared_ptr<BackgroundWriter> writer = nullptr);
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
    // unless set. The machine's control goes on without the journal. Set it
    // before the first line; with a writer, it is called on the writer's thread.
    void on_failure(std::function<void(const std::string& line)> say) { file_->say = std::move(say); }

private:
    // How far the line being written has got.
    enum class Part { none, sent, received };
    void start_line(const std::string& time, const std::string& action, const std::string& sent);
    void finish_line(const std::string& result);
    void put(const std::string& text, bool starts_line = false);

    // The open file, and where its failure is said: the writer's once it has one.
    struct File {
        std::string path;
        std::FILE* handle = nullptr;
        std::function<void(const std::string& line)> say;
        void write(const std::string& text);
    };

    QString path_;
    std::string source_;
    std::shared_ptr<File> file_;
    std::shared_ptr<BackgroundWriter> writer_;
    bool cut_short_ = false;      // a part of the line under way was dropped
    bool taken_ends_line_ = true;  // the last part the writer took ended a line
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
