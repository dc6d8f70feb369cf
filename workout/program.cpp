#include "workout/program.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <cerrno>

namespace workout {

namespace {

constexpr int speed_max = 20;
constexpr int angle_max = 65;

struct Entry {
    enum class Kind { step, repeat, end } kind = Kind::step;
    int line = 0;
    long duration = 0;  // a step's
    std::optional<int> speed, angle;
    std::string label;
    long count = 0;                 // a repeat's
    std::vector<Entry> body{};      // a repeat's steps and blocks
};

// The words of a line, each with where it starts, so that a label keeps its own spacing.
class Words {
public:
    explicit Words(std::string_view text) : text_(text) {}
    bool done()
    {
        skip_blanks();
        return at_ == text_.size();
    }
    std::string_view peek()
    {
        skip_blanks();
        std::size_t end = at_;
        while (end < text_.size() && !is_blank(text_[end]))
            ++end;
        return text_.substr(at_, end - at_);
    }
    std::string_view next()
    {
        const std::string_view word = peek();
        at_ += word.size();
        return word;
    }
    std::string_view rest()
    {
        skip_blanks();
        std::string_view rest = text_.substr(at_);
        while (!rest.empty() && is_blank(rest.back()))
            rest.remove_suffix(1);
        at_ = text_.size();
        return rest;
    }

private:
    static bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }
    void skip_blanks()
    {
        while (at_ < text_.size() && is_blank(text_[at_]))
            ++at_;
    }
    std::string_view text_;
    std::size_t at_ = 0;
};

bool all_digits(std::string_view text)
{
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// Digits only, as a whole number; nullopt past what a long holds.
std::optional<long> whole(std::string_view text)
{
    long value = 0;
    if (!all_digits(text))
        return std::nullopt;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// SS, M:SS or H:MM:SS; the parts after the first are two digits below 60.
std::optional<long> duration(std::string_view text)
{
    std::vector<std::string_view> parts;
    for (std::size_t from = 0;;) {
        const std::size_t colon = text.find(':', from);
        parts.push_back(text.substr(from, colon == std::string_view::npos ? std::string_view::npos : colon - from));
        if (colon == std::string_view::npos)
            break;
        from = colon + 1;
    }
    if (parts.size() > 3)
        return std::nullopt;
    const std::optional<long> first = whole(parts[0]);
    if (!first || *first > longest_program_seconds)
        return std::nullopt;
    long seconds = *first;
    for (std::size_t i = 1; i < parts.size(); ++i) {
        const std::optional<long> part = whole(parts[i]);
        if (parts[i].size() != 2 || !part || *part >= 60)
            return std::nullopt;
        seconds = seconds * 60 + *part;
    }
    return seconds;
}

// Case-blind edit distance, for a hint at a misspelt setting or keyword: a
// letter left out, added or changed, or two neighbours swapped ("repaet"),
// counts one.
std::size_t distance(std::string_view a, std::string_view b)
{
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    // Three rows of the table: two back for a swap, one back, this one.
    std::vector<std::size_t> two_back(b.size() + 1), one_back(b.size() + 1), row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j)
        one_back[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const bool same = lower(a[i - 1]) == lower(b[j - 1]);
            row[j] = std::min({one_back[j] + 1, row[j - 1] + 1, one_back[j - 1] + (same ? 0 : 1)});
            if (i > 1 && j > 1 && lower(a[i - 1]) == lower(b[j - 2]) && lower(a[i - 2]) == lower(b[j - 1]))
                row[j] = std::min(row[j], two_back[j - 2] + 1);
        }
        std::swap(two_back, one_back);
        std::swap(one_back, row);
    }
    return one_back[b.size()];
}

// The keyword a line's first word most likely meant: within two edits of
// "repeat", or one of the shorter "end" (two would take in most words of
// three letters); nothing for another word.
std::optional<std::string_view> nearest_keyword(std::string_view word)
{
    const std::size_t to_repeat = distance(word, "repeat");
    const std::size_t to_end = distance(word, "end");
    if (to_end <= 1 && to_end < to_repeat)
        return "end";
    if (to_repeat <= 2)
        return "repeat";
    return std::nullopt;
}

bool starts_blind(std::string_view word, std::string_view start)
{
    return word.size() >= start.size() && distance(word.substr(0, start.size()), start) == 0;
}

bool is_number(std::string_view word)
{
    return all_digits(word.starts_with('-') || word.starts_with('+') ? word.substr(1) : word);
}

// A label that begins like a setting is most likely a setting mistyped
// ("Speed 4", "angel 10", "sped 12", "speed" and a non-breaking space): a
// step that silently kept the previous speed would run at the wrong one.
// The hint, or nothing for a plain label.
std::optional<std::string> reads_like_a_setting(std::string_view label)
{
    Words words(label);
    const std::string_view first = words.next();
    const bool number_follows = is_number(words.next());
    for (const char* setting : {"speed", "angle"}) {
        if (starts_blind(first, setting) || (number_follows && distance(first, setting) <= 2))
            return "'" + std::string(first) + "' reads like a setting: did you mean " + setting
                + "? (settings are lower case: speed N, angle N)";
    }
    if (number_follows)
        return "'" + std::string(first) + " " + std::string(Words(label.substr(first.size())).next())
            + "' reads like a setting, but only speed N and angle N are settings";
    return std::nullopt;
}

bool has_control_character(std::string_view text)
{
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && c != '\t') || byte == 0x7F;
    });
}

class Parser {
public:
    explicit Parser(std::string file) : file_(std::move(file)) {}

    Program parse(std::string_view text)
    {
        std::vector<std::vector<Entry>*> open{&top_};
        std::vector<const Entry*> repeats;
        // A block whose lines had faults is not empty: it is said once, for the faults.
        std::vector<bool> had_faulty{false};
        int number = 0;
        for (std::size_t from = 0; from <= text.size(); ++number) {
            std::size_t newline = text.find('\n', from);
            if (newline == std::string_view::npos)
                newline = text.size();
            std::string_view line = text.substr(from, newline - from);
            from = newline + 1;
            if (const std::size_t hash = line.find('#'); hash != std::string_view::npos)
                line = line.substr(0, hash);
            const std::size_t faults_before = faults_.size();
            std::optional<Entry> entry = read_line(line, number + 1);
            if (faults_.size() > faults_before)
                had_faulty.back() = true;
            if (!entry)
                continue;
            if (entry->kind == Entry::Kind::end) {
                if (open.size() == 1) {
                    fault(entry->line, "'end' without a 'repeat' before it");
                    continue;
                }
                if (open.back()->empty() && !had_faulty.back())
                    fault(entry->line, "the repeat block holds no step");
                open.pop_back();
                repeats.pop_back();
                had_faulty.pop_back();
                continue;
            }
            // Deeper than a person writes: the expansion and the blocks would
            // run out of stack long before the file's size limit.
            if (entry->kind == Entry::Kind::repeat && repeats.size() >= most_nesting) {
                fault(entry->line, "repeat blocks nest more than " + std::to_string(most_nesting)
                                       + " deep; the rest of the file is not read");
                throw ProgramError(faults_);
            }
            open.back()->push_back(std::move(*entry));
            if (open.back()->back().kind == Entry::Kind::repeat) {
                repeats.push_back(&open.back()->back());
                open.push_back(&open.back()->back().body);
                had_faulty.push_back(false);
            }
        }
        for (const Entry* repeat : repeats)
            fault(repeat->line, "'repeat' without its 'end'");
        if (faults_.empty() && top_.empty())
            faults_.push_back(file_ + ": the program holds no step");
        if (!faults_.empty())
            throw ProgramError(faults_);
        expand(top_, 0, 0);
        if (!faults_.empty())
            throw ProgramError(faults_);
        program_.distance_m = distance_of(program_.steps);
        return std::move(program_);
    }

private:
    void fault(int line, const std::string& what) { faults_.push_back(file_ + ":" + std::to_string(line) + ": " + what); }

    std::optional<Entry> read_line(std::string_view line, int number)
    {
        Words words(line);
        if (words.done())
            return std::nullopt;
        Entry entry;
        entry.line = number;
        const std::string_view first = words.next();
        const std::optional<long> seconds = duration(first);
        const std::optional<std::string_view> keyword = seconds ? std::nullopt : nearest_keyword(first);
        if (keyword && first != *keyword) {
            const bool only_case = distance(first, *keyword) == 0;
            fault(number, "'" + std::string(first) + "' is not a duration (SS, M:SS or H:MM:SS) nor 'repeat' or 'end': "
                              "did you mean " + std::string(*keyword) + "?" + (only_case ? " (keywords are lower case)" : ""));
            // Read as meant where the line has the keyword's shape, so that the
            // block it opens or closes brings no errors of its own.
            Words after = words;
            const bool shaped = after.done() || (*keyword == "repeat" && whole(after.next()) && after.done());
            if (!shaped)
                return std::nullopt;
        }
        if (keyword == "end") {
            entry.kind = Entry::Kind::end;
            if (first == "end" && !words.done())
                fault(number, "'end' stands alone on its line");
            return entry;
        }
        if (keyword == "repeat") {
            entry.kind = Entry::Kind::repeat;
            const std::optional<long> n = whole(words.next());
            if (first == "repeat" && (!n || *n < 1 || *n > most_repeats || !words.done()))
                fault(number, "repeat needs a count from 1 to 1000, alone after it");
            // A block with a fault still opens, so that its 'end' is not taken for a stray one.
            entry.count = n && *n >= 1 && *n <= most_repeats ? *n : 1;
            return entry;
        }
        if (!seconds) {
            fault(number, "'" + std::string(first) + "' is not a duration (SS, M:SS or H:MM:SS) nor 'repeat' or 'end'");
            return std::nullopt;
        }
        // The rest of the line is still read, so that every fault of it is said at once.
        bool good = *seconds >= shortest_step_seconds;
        if (!good)
            fault(number, "a step lasts at least 5 s, not " + std::to_string(*seconds) + " s");
        entry.duration = *seconds;
        for (std::string_view word = words.peek(); word == "speed" || word == "angle"; word = words.peek()) {
            words.next();
            const bool is_speed = word == "speed";
            std::optional<int>& setting = is_speed ? entry.speed : entry.angle;
            const int max = is_speed ? speed_max : angle_max;
            const std::string_view value = words.next();
            if (setting) {
                fault(number, std::string(word) + " is given twice");
                good = false;
                continue;
            }
            const bool negative = value.starts_with('-');
            const std::optional<long> n = whole(negative ? value.substr(1) : value);
            if (value.empty()) {
                fault(number, std::string(word) + " needs a whole number after it");
                good = false;
            } else if (!n && !all_digits(negative ? value.substr(1) : value)) {
                fault(number, std::string(word) + " needs a whole number, not '" + std::string(value) + "'");
                good = false;
            } else if (negative || !n || *n > max) {
                fault(number, std::string(word) + " " + std::string(value) + " is out of range: 0 to "
                                  + std::to_string(max));
                good = false;
            } else {
                setting = static_cast<int>(*n);
            }
        }
        std::string_view label = words.rest();
        if (has_control_character(label)) {
            fault(number, "the label holds a control character (a carriage return in the middle of the line?)");
            return std::nullopt;
        }
        // A label in double quotes is taken as it stands, whatever words it begins with.
        if (label.size() >= 2 && label.front() == '"' && label.back() == '"') {
            label = label.substr(1, label.size() - 2);
        } else if (const std::optional<std::string> hint = reads_like_a_setting(label)) {
            fault(number, *hint + "; a label that must begin so goes in double quotes");
            return std::nullopt;
        }
        entry.label = std::string(label);
        if (!good)
            return std::nullopt;
        return entry;
    }

    // `round` of `rounds`: where the innermost repeat around these entries is.
    void expand(const std::vector<Entry>& entries, int round, int rounds)
    {
        for (const Entry& entry : entries) {
            if (!faults_.empty())
                return;
            if (entry.kind == Entry::Kind::repeat) {
                for (long i = 0; i < entry.count && faults_.empty(); ++i)
                    expand(entry.body, static_cast<int>(i + 1), static_cast<int>(entry.count));
                continue;
            }
            Step step;
            step.line = entry.line;
            step.start_seconds = program_.total_seconds;
            step.duration_seconds = entry.duration;
            step.names_speed = entry.speed.has_value();
            step.names_angle = entry.angle.has_value();
            if (program_.steps.empty() && !(step.names_speed && step.names_angle)) {
                fault(entry.line, "the first step names both speed and angle");
                return;
            }
            const Step* before = program_.steps.empty() ? nullptr : &program_.steps.back();
            step.speed = entry.speed ? *entry.speed : before->speed;
            step.angle = entry.angle ? *entry.angle : before->angle;
            step.label = entry.label;
            step.round = round;
            step.rounds = rounds;
            program_.total_seconds += step.duration_seconds;
            if (program_.total_seconds > longest_program_seconds) {
                fault(entry.line, "the program lasts more than 24 hours here");
                return;
            }
            program_.steps.push_back(std::move(step));
        }
    }

    std::string file_;
    std::vector<Entry> top_;
    std::vector<std::string> faults_;
    Program program_;
};

std::string joined(const std::vector<std::string>& messages)
{
    std::string text;
    for (const std::string& message : messages)
        text += (text.empty() ? "" : "\n") + message;
    return text;
}

}  // namespace

ProgramError::ProgramError(std::vector<std::string> messages)
    : std::runtime_error(joined(messages)), messages_(std::move(messages))
{
}

Program parse_program(std::string_view text, const std::string& file)
{
    // Editors on Windows begin a UTF-8 file with a byte-order mark.
    constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";
    if (text.starts_with(byte_order_mark))
        text.remove_prefix(byte_order_mark.size());
    return Parser(file).parse(text);
}

Program read_program(const std::string& path)
{
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
        throw ProgramError({path + ": cannot read it: " + std::strerror(errno)});
    std::string text;
    char buffer[4096];
    std::size_t got = 0;
    // A program is a page of text; a file far larger is not one.
    constexpr std::size_t largest = 1 << 20;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0 && text.size() <= largest)
        text.append(buffer, got);
    const bool failed = std::ferror(file);
    const int error = errno;
    std::fclose(file);
    if (failed)
        throw ProgramError({path + ": cannot read it: " + std::strerror(error)});
    if (text.size() > largest)
        throw ProgramError({path + ": more than 1 MiB: not a workout program"});
    return parse_program(text, path);
}

std::string clock_text(long seconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", seconds / 3600, seconds / 60 % 60, seconds % 60);
    return text;
}

std::string step_heading(const Program& program, std::size_t k)
{
    const std::string title = step_title(program.steps[k]);
    return "step " + std::to_string(k + 1) + " of " + std::to_string(program.steps.size())
        + (title.empty() ? "" : "  " + title);
}

std::string step_name(const Program& program, std::size_t k)
{
    const std::string& label = program.steps[k].label;
    return "step " + std::to_string(k + 1) + (label.empty() ? "" : " (" + label + ")");
}

double distance_of(const std::vector<Step>& steps)
{
    double metres = 0;
    for (const Step& step : steps)
        metres += step.speed * (static_cast<double>(step.duration_seconds) / 60.0);
    return metres;
}

std::string step_title(const Step& step)
{
    if (step.rounds == 0)
        return step.label;
    const std::string round = "round " + std::to_string(step.round) + " of " + std::to_string(step.rounds);
    return step.label.empty() ? round : step.label + ", " + round;
}

std::string distance_text(double metres)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", metres);
    return text;
}

std::string step_action(std::size_t number, std::string_view label)
{
    std::string action = "step " + std::to_string(number);
    if (!label.empty())
        action += " " + std::string(label);
    return action;
}

std::optional<StepMark> read_step_action(std::string_view action)
{
    if (!action.starts_with("step "))
        return std::nullopt;
    action.remove_prefix(5);
    const std::size_t space = action.find(' ');
    const std::optional<long> number = whole(action.substr(0, space));
    if (!number || *number < 1)
        return std::nullopt;
    StepMark mark{static_cast<std::size_t>(*number), {}};
    if (space != std::string_view::npos)
        mark.label = std::string(action.substr(space + 1));
    return mark;
}

}  // namespace workout
