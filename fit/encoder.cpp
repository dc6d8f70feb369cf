#include "fit/encoder.hpp"

#include "fit/crc.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace fit {

namespace {

// Base types as a field definition names them, and the sizes they take.
enum BaseType : std::uint8_t {
    enum_type = 0x00,
    uint8 = 0x02,
    string = 0x07,
    byte_array = 0x0D,
    uint16 = 0x84,
    uint32 = 0x86,
};

std::uint8_t size_of(BaseType type)
{
    switch (type) {
    case uint16: return 2;
    case uint32: return 4;
    default: return 1;
    }
}

// What a field holds where it has no value: all bits set.
std::uint32_t invalid_value(BaseType type)
{
    return size_of(type) == 1 ? 0xFF : size_of(type) == 2 ? 0xFFFF : 0xFFFFFFFF;
}

// Global message numbers of the profile.
enum MessageNumber : std::uint16_t {
    file_id_message = 0,
    session_message = 18,
    lap_message = 19,
    record_message = 20,
    event_message = 21,
    activity_message = 34,
    field_description_message = 206,
    developer_data_id_message = 207,
};

// Field numbers every message shares.
constexpr std::uint8_t timestamp_field = 253;
constexpr std::uint8_t message_index_field = 254;

// Values of the profile's types.
constexpr std::uint8_t file_type_activity = 4;
constexpr std::uint16_t manufacturer_development = 255;
constexpr std::uint8_t sport_rock_climbing = 31;
constexpr std::uint8_t sub_sport_indoor_climbing = 68;
constexpr std::uint8_t event_timer = 0;
constexpr std::uint8_t event_session = 8;
constexpr std::uint8_t event_lap = 9;
constexpr std::uint8_t event_activity = 26;
constexpr std::uint8_t event_type_start = 0;
constexpr std::uint8_t event_type_stop = 1;
constexpr std::uint8_t event_type_stop_all = 4;
constexpr std::uint8_t activity_type_manual = 0;
constexpr std::uint8_t session_trigger_activity_end = 0;

// Tovrane's application id for its developer data, and the one field it adds.
constexpr std::array<std::uint8_t, 16> application_id{0xED, 0x1F, 0x3E, 0xEF, 0x03, 0x82, 0x44, 0x2B,
                                                      0x91, 0xAB, 0xC7, 0x11, 0x09, 0x01, 0x0E, 0x53};
constexpr std::uint8_t developer_data_index = 0;
constexpr std::uint8_t angle_field = 0;

// The FIT epoch, 1989-12-31T00:00:00Z, in seconds of the Unix epoch; a
// date_time below 0x10000000 is read as seconds since a device's power-on.
constexpr std::int64_t fit_epoch_s = 631065600;
constexpr std::int64_t least_date_time = 0x10000000;

constexpr std::uint8_t header_size = 14;
constexpr std::uint8_t protocol_version = 0x20;  // 2.0: developer fields
constexpr std::uint16_t profile_version = 21222;  // 21.222, the profile these messages follow

std::uint32_t date_time(Time t, const char* what)
{
    const std::int64_t s = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count() - fit_epoch_s;
    if (s < least_date_time || s >= std::numeric_limits<std::uint32_t>::max())
        throw std::invalid_argument(std::string(what) + ": a time FIT cannot hold (before 1998-07-03 or after 2126)");
    return static_cast<std::uint32_t>(s);
}

// A value in the field's units times its scale, rounded.
std::uint32_t scaled(double value, double scale, std::uint32_t most, const char* what)
{
    const double units = std::round(value * scale);
    if (!std::isfinite(units) || units < 0 || units >= most)
        throw std::invalid_argument(std::string(what) + ": " + std::to_string(value) + " does not fit a FIT field");
    return static_cast<std::uint32_t>(units);
}

std::uint32_t milliseconds_of(milliseconds duration, const char* what)
{
    return scaled(static_cast<double>(duration.count()), 1, std::numeric_limits<std::uint32_t>::max(), what);
}

std::uint32_t centimetres(double m, const char* what)
{
    return scaled(m, 100, std::numeric_limits<std::uint32_t>::max(), what);
}

struct FieldDefinition {
    std::uint8_t number;
    std::uint8_t size;
    std::uint8_t base_type;  // for a developer field: its developer data index
    bool operator==(const FieldDefinition&) const = default;
};

// One message's fields, definition and content together, so that the two
// never disagree.
class Message {
public:
    explicit Message(MessageNumber global) : global_(global) {}

    Message& number(std::uint8_t field, BaseType type, std::optional<std::uint32_t> value)
    {
        fields_.push_back({field, size_of(type), type});
        put(value.value_or(invalid_value(type)), size_of(type));
        return *this;
    }

    Message& text(std::uint8_t field, std::string_view text)
    {
        fields_.push_back({field, static_cast<std::uint8_t>(text.size() + 1), string});
        content_.insert(content_.end(), text.begin(), text.end());
        content_.push_back(0);
        return *this;
    }

    Message& bytes(std::uint8_t field, std::span<const std::uint8_t> bytes)
    {
        fields_.push_back({field, static_cast<std::uint8_t>(bytes.size()), byte_array});
        content_.insert(content_.end(), bytes.begin(), bytes.end());
        return *this;
    }

    Message& developer_uint8(std::uint8_t field, std::optional<std::uint8_t> value)
    {
        developer_fields_.push_back({field, 1, developer_data_index});
        put(value.value_or(0xFF), 1);
        return *this;
    }

    MessageNumber global() const { return global_; }
    const std::vector<FieldDefinition>& fields() const { return fields_; }
    const std::vector<FieldDefinition>& developer_fields() const { return developer_fields_; }
    const std::vector<std::uint8_t>& content() const { return content_; }

private:
    void put(std::uint32_t value, std::uint8_t size)
    {
        for (std::uint8_t i = 0; i < size; ++i)
            content_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));  // little-endian
    }

    MessageNumber global_;
    std::vector<FieldDefinition> fields_;
    std::vector<FieldDefinition> developer_fields_;
    std::vector<std::uint8_t> content_;
};

// The data records: each message under a local type of its own global
// number, its definition written before its first message, and again
// wherever its fields change.
class Writer {
public:
    void write(const Message& message)
    {
        const Layout layout{message.global(), message.fields(), message.developer_fields()};
        auto kept = std::find_if(locals_.begin(), locals_.end(),
                                 [&](const Layout& defined) { return defined.global == layout.global; });
        if (kept == locals_.end()) {
            if (locals_.size() == 16)
                throw std::logic_error("fit: more kinds of message than local message types");
            locals_.push_back(layout);
            kept = std::prev(locals_.end());
            define(static_cast<std::uint8_t>(kept - locals_.begin()), layout);
        } else if (!(*kept == layout)) {
            *kept = layout;
            define(static_cast<std::uint8_t>(kept - locals_.begin()), layout);
        }
        data_.push_back(static_cast<std::uint8_t>(kept - locals_.begin()));  // a normal header: a data message
        data_.insert(data_.end(), message.content().begin(), message.content().end());
    }

    // The header, the records and the file's CRC.
    std::vector<std::uint8_t> file() const
    {
        if (data_.size() > std::numeric_limits<std::uint32_t>::max())
            throw std::invalid_argument("fit: too much data for one file");
        const auto size = static_cast<std::uint32_t>(data_.size());
        std::vector<std::uint8_t> bytes{header_size,
                                        protocol_version,
                                        static_cast<std::uint8_t>(profile_version & 0xFF),
                                        static_cast<std::uint8_t>(profile_version >> 8),
                                        static_cast<std::uint8_t>(size),
                                        static_cast<std::uint8_t>(size >> 8),
                                        static_cast<std::uint8_t>(size >> 16),
                                        static_cast<std::uint8_t>(size >> 24),
                                        '.',
                                        'F',
                                        'I',
                                        'T'};
        append_crc(bytes);
        bytes.insert(bytes.end(), data_.begin(), data_.end());
        append_crc(bytes);
        return bytes;
    }

private:
    static void append_crc(std::vector<std::uint8_t>& bytes)
    {
        const std::uint16_t crc = crc16(bytes);
        bytes.push_back(static_cast<std::uint8_t>(crc & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(crc >> 8));
    }

    // What a definition message says of the messages of one local type.
    struct Layout {
        MessageNumber global;
        std::vector<FieldDefinition> fields;
        std::vector<FieldDefinition> developer_fields;
        bool operator==(const Layout&) const = default;
    };

    void define(std::uint8_t local, const Layout& layout)
    {
        const bool developer = !layout.developer_fields.empty();
        data_.push_back(static_cast<std::uint8_t>(0x40 | (developer ? 0x20 : 0) | local));
        data_.push_back(0);  // reserved
        data_.push_back(0);  // little-endian
        data_.push_back(static_cast<std::uint8_t>(layout.global & 0xFF));
        data_.push_back(static_cast<std::uint8_t>(layout.global >> 8));
        auto put_fields = [this](const std::vector<FieldDefinition>& fields) {
            data_.push_back(static_cast<std::uint8_t>(fields.size()));
            for (const FieldDefinition& field : fields)
                data_.insert(data_.end(), {field.number, field.size, field.base_type});
        };
        put_fields(layout.fields);
        if (developer)
            put_fields(layout.developer_fields);
    }

    std::vector<Layout> locals_;  // the definition each local type has now
    std::vector<std::uint8_t> data_;
};

Message file_id(const Activity& activity)
{
    Message m(file_id_message);
    m.number(0, enum_type, file_type_activity);
    m.number(1, uint16, manufacturer_development);
    m.number(2, uint16, 0);  // product
    m.number(4, uint32, date_time(activity.start, "the run's start"));
    m.text(8, "Tovrane");  // product_name
    return m;
}

Message developer_data_id()
{
    Message m(developer_data_id_message);
    m.bytes(1, application_id);
    m.number(3, uint8, developer_data_index);
    return m;
}

Message angle_description()
{
    Message m(field_description_message);
    m.number(0, uint8, developer_data_index);
    m.number(1, uint8, angle_field);
    m.number(2, uint8, uint8);  // fit_base_type_id: the field's base type
    m.text(3, "angle");
    m.text(8, "degrees");
    m.number(14, uint16, record_message);  // native_mesg_num: it goes on records
    return m;
}

Message timer_event(const Event& event)
{
    const bool starts = event.what == TimerEvent::start || event.what == TimerEvent::resume;
    Message m(event_message);
    m.number(timestamp_field, uint32, date_time(event.time, "a timer event"));
    m.number(0, enum_type, event_timer);
    m.number(1, enum_type, starts ? event_type_start : event_type_stop_all);
    return m;
}

Message record(const Sample& sample)
{
    std::optional<std::uint32_t> distance, speed;
    if (sample.distance_m)
        distance = centimetres(*sample.distance_m, "a sample's distance");
    if (sample.speed_m_s)
        speed = scaled(*sample.speed_m_s, 1000, 0xFFFF, "a sample's speed");
    std::optional<std::uint8_t> angle;
    if (sample.angle_deg) {
        if (*sample.angle_deg < 0 || *sample.angle_deg >= 0xFF)
            throw std::invalid_argument("a sample's angle: " + std::to_string(*sample.angle_deg) + " does not fit");
        angle = static_cast<std::uint8_t>(*sample.angle_deg);
    }
    Message m(record_message);
    m.number(timestamp_field, uint32, date_time(sample.time, "a sample"));
    m.number(5, uint32, distance);
    m.number(6, uint16, speed);
    m.developer_uint8(angle_field, angle);
    return m;
}

Message lap(const Lap& lap, std::uint16_t index)
{
    Message m(lap_message);
    m.number(message_index_field, uint16, index);
    m.number(timestamp_field, uint32, date_time(lap.start + lap.elapsed, "a lap's end"));
    m.number(0, enum_type, event_lap);
    m.number(1, enum_type, event_type_stop);
    m.number(2, uint32, date_time(lap.start, "a lap's start"));
    m.number(7, uint32, milliseconds_of(lap.elapsed, "a lap's elapsed time"));
    m.number(8, uint32, milliseconds_of(lap.timer, "a lap's timer time"));
    m.number(9, uint32, centimetres(lap.distance_m, "a lap's distance"));
    m.number(25, enum_type, sport_rock_climbing);
    m.number(39, enum_type, sub_sport_indoor_climbing);
    return m;
}

Message session(const Activity& activity)
{
    Message m(session_message);
    m.number(message_index_field, uint16, 0);
    m.number(timestamp_field, uint32, date_time(activity.start + activity.elapsed, "the run's end"));
    m.number(0, enum_type, event_session);
    m.number(1, enum_type, event_type_stop);
    m.number(2, uint32, date_time(activity.start, "the run's start"));
    m.number(5, enum_type, sport_rock_climbing);
    m.number(6, enum_type, sub_sport_indoor_climbing);
    m.number(7, uint32, milliseconds_of(activity.elapsed, "the run's elapsed time"));
    m.number(8, uint32, milliseconds_of(activity.timer, "the time climbed"));
    m.number(9, uint32, centimetres(activity.distance_m, "the distance climbed"));
    m.number(25, uint16, 0);  // first_lap_index
    m.number(26, uint16, static_cast<std::uint32_t>(activity.laps.size()));
    m.number(28, enum_type, session_trigger_activity_end);
    return m;
}

Message activity_summary(const Activity& activity)
{
    const Time end = activity.start + activity.elapsed;
    Message m(activity_message);
    m.number(timestamp_field, uint32, date_time(end, "the run's end"));
    m.number(0, uint32, milliseconds_of(activity.timer, "the time climbed"));
    m.number(1, uint16, 1);  // num_sessions
    m.number(2, enum_type, activity_type_manual);
    m.number(3, enum_type, event_activity);
    m.number(4, enum_type, event_type_stop);
    m.number(5, uint32, date_time(end + activity.local_offset, "the run's local end"));  // local_timestamp
    return m;
}

}  // namespace

std::vector<std::uint8_t> encode(const Activity& activity)
{
    if (activity.laps.size() >= 0xFFFF)
        throw std::invalid_argument("fit: " + std::to_string(activity.laps.size()) + " laps; FIT holds 65534");
    Writer writer;
    writer.write(file_id(activity));
    writer.write(developer_data_id());
    writer.write(angle_description());
    // The records and the timer's events in time order; an event before a
    // record of the same time, as the timer starts before the first sample.
    auto event = activity.events.begin();
    for (const Sample& sample : activity.samples) {
        for (; event != activity.events.end() && event->time <= sample.time; ++event)
            writer.write(timer_event(*event));
        writer.write(record(sample));
    }
    for (; event != activity.events.end(); ++event)
        writer.write(timer_event(*event));
    for (std::size_t k = 0; k < activity.laps.size(); ++k)
        writer.write(lap(activity.laps[k], static_cast<std::uint16_t>(k)));
    writer.write(session(activity));
    writer.write(activity_summary(activity));
    return writer.file();
}

}  // namespace fit
