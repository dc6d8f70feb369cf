#include "window/main_window.hpp"

#include "link/journal.hpp"
#include "link/serial_link.hpp"
#include "protocol/console.hpp"
#include "port_field/port_field.hpp"
#include "window/actions.hpp"
#include "window/leaving.hpp"

#include <QAction>
#include <QApplication>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QShortcut>
#include <QStyle>
#include <QStyleOptionFrame>

#include <exception>
#include <functional>
#include <string>

namespace panel {

namespace {

enum class Placement { right, left, fill, bottom_left };

struct Cell {
    int row;
    int column;
    Placement placement;
    int pad_x = 5;
    int pad_y = 5;
    int span = 1;
};

Qt::Alignment alignment_of(Placement placement)
{
    switch (placement) {
    case Placement::right:
        return Qt::AlignRight | Qt::AlignVCenter;
    case Placement::left:
        return Qt::AlignLeft | Qt::AlignVCenter;
    case Placement::fill:
        return Qt::AlignVCenter;  // no horizontal flag: the control takes the cell's width
    case Placement::bottom_left:
        return Qt::AlignLeft | Qt::AlignBottom;
    }
    return {};
}

// Padding lives in a small layout of its own around the control, so the
// control stays a direct child of root and keeps its place in the Tab order.
void place(QGridLayout& grid, QWidget* control, const Cell& cell)
{
    auto* padded = new QHBoxLayout;
    padded->setContentsMargins(cell.pad_x, cell.pad_y, cell.pad_x, cell.pad_y);
    padded->addWidget(control, 0, alignment_of(cell.placement));
    grid.addLayout(padded, cell.row, cell.column, 1, cell.span);
}

// Each button's action runs behind this one guard: a failure ends the action,
// is reported on standard error with the action's name, and the window goes on.
// The pointer shows that the window is busy until the action ends, however it
// ends; Qt hands the new pointer to the window system at once, so it shows
// while the action holds the event loop.
// With a journal, the action's exchanges are recorded under its word there.
void wire(QPushButton* button, QSerialPort& ser, std::string action, std::string word, std::function<void()> run)
{
    QObject::connect(button, &QPushButton::clicked, button,
                     [&ser, action = std::move(action), word = std::move(word), run = std::move(run)] {
                         QApplication::setOverrideCursor(Qt::WaitCursor);
                         try {
                             serial_link::journaled(ser, word, run);
                         } catch (const std::exception& failure) {
                             protocol::print_diagnostic(action + ": " + failure.what());
                         }
                         QApplication::restoreOverrideCursor();
                     });
}

template <class Control>
Control* make(QWidget& parent, const char* name, const QString& text)
{
    auto* control = new Control(text, &parent);
    control->setObjectName(QString::fromLatin1(name));
    return control;
}

int width_of_characters(const QLineEdit& entry, int characters)
{
    QStyleOptionFrame option;
    option.initFrom(&entry);
    option.lineWidth = entry.style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, &entry);
    const QFontMetrics metrics = entry.fontMetrics();
    const QSize text(metrics.horizontalAdvance(QString(characters, QLatin1Char('0'))), metrics.height());
    return entry.style()->sizeFromContents(QStyle::CT_LineEdit, &option, text, &entry).width();
}

constexpr int entry_characters = 6;

// An entry and the label that names it, for screen readers.
QLineEdit* make_entry(QWidget& root, const char* name, const QString& text, QLabel* label)
{
    auto* entry = make<QLineEdit>(root, name, text);
    entry->setFixedWidth(width_of_characters(*entry, entry_characters));
    label->setBuddy(entry);
    return entry;
}

// The port field: six characters of text, an arrow inside its right edge and
// Alt+Down to open the list of ports, and the whole name as its tooltip when
// it is longer than the field. The arrow takes no focus, so Tab goes on as before.
QLineEdit* make_port_entry(QWidget& root, QLabel* label, PortLister list_ports)
{
    auto* entry = make_entry(root, "ent_comport", QStringLiteral("COM8"), label);
    entry->setFixedWidth(entry->width() + port_field::add_port_list(*entry, std::move(list_ports)));
    QObject::connect(entry, &QLineEdit::textChanged, entry, [entry](const QString& text) {
        const QFontMetrics metrics = entry->fontMetrics();
        const bool cut = metrics.horizontalAdvance(text)
            > metrics.horizontalAdvance(QString(entry_characters, QLatin1Char('0')));
        entry->setToolTip(cut ? text : QString());
    });
    return entry;
}

// A sunken box holding one display label, padded by 5 px on every side.
QFrame* make_box(QWidget& root, const char* name, int border, const char* label_name, const QString& text,
                 const QString& says)
{
    auto* box = new QFrame(&root);
    box->setObjectName(QString::fromLatin1(name));
    box->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    box->setLineWidth(border);
    auto* inside = new QHBoxLayout(box);
    inside->setContentsMargins(5, 5, 5, 5);
    auto* shown = make<QLabel>(*box, label_name, text);
    // The name a screen reader reads stays the label's text, the value; the
    // description says what the value is.
    shown->setAccessibleDescription(says);
    inside->addWidget(shown);
    return box;
}

// A button and its action; the word names the action in a journal.
struct Action {
    std::string name;  // "set_local_mode"
    std::string word;  // "local"
    std::function<void()> run;
};

QPushButton* make_button(QWidget& root, QSerialPort& ser, const char* name, const QString& text, Action action)
{
    auto* button = make<QPushButton>(root, name, text);
    wire(button, ser, std::move(action.name), std::move(action.word), std::move(action.run));
    return button;
}

void build_angle_block(QWidget& root, QSerialPort& ser, QGridLayout& grid)
{
    for (int k = 1; k <= angle_presets; ++k) {
        const int row = 6 + (k - 1) / 2;
        const int first_column = k % 2 == 1 ? 0 : 4;
        const std::string n = std::to_string(k);
        const QString number = QString::number(k);
        auto* label = make<QLabel>(root, ("lbl_enter_an" + n).c_str(), "Enter Angle " + number + ":");
        place(grid, label, {row, first_column, Placement::right});
        place(grid, make_entry(root, ("ent_an" + n).c_str(), QString::number(5 * k + 5), label),
              {row, first_column + 1, Placement::left});
        place(grid,
              make_button(root, ser, ("btn_send_an" + n).c_str(), "Set angle " + number,
                          {"set_an" + n, "angle", [&ser, &root, k] { set_an(ser, root, k); }}),
              {row, first_column + 2, Placement::fill});
    }
}

}  // namespace

void build_window(QWidget& root, QSerialPort& ser, PortLister list_ports)
{
    root.setWindowTitle(QStringLiteral("Tovrane Remote Access"));
    auto& grid = *new QGridLayout(&root);
    grid.setContentsMargins(0, 0, 0, 0);
    grid.setSpacing(0);
    for (int row = 0; row < grid_rows; ++row) {
        grid.setRowStretch(row, 1);
        grid.setRowMinimumHeight(row, grid_minimum_px);
    }
    for (int column = 0; column < grid_columns; ++column) {
        grid.setColumnStretch(column, 1);
        grid.setColumnMinimumWidth(column, grid_minimum_px);
    }

    auto action = [&](void (*run)(QSerialPort&, QWidget&)) { return [run, &ser, &root] { run(ser, root); }; };
    auto closing = [&ser] { close(ser); };

    auto* port_label = make<QLabel>(root, "lbl_enter_ser_port", "Enter serial port nr:");
    place(grid, port_label, {0, 0, Placement::right});
    place(grid, make_port_entry(root, port_label, std::move(list_ports)), {0, 1, Placement::right});
    place(grid, make_button(root, ser, "btn_close", "Close", {"close", "close", closing}), {0, 7, Placement::fill});
    place(grid, make<QLabel>(root, "lbl_connect_to_device", "Connect to Tovrane"), {1, 0, Placement::right});
    place(grid, make_button(root, ser, "btn_connect", "Connect", {"connect", "connect", action(connect)}), {1, 1, Placement::fill});
    place(grid, make<QLabel>(root, "lbl_status_connection", "No connection"), {1, 2, Placement::right});
    place(grid, make<QLabel>(root, "lbl_function_mode", "Set Function Mode"), {2, 0, Placement::right});
    place(grid, make_button(root, ser, "btn_local", "Local", {"set_local_mode", "local", action(set_local_mode)}),
          {2, 1, Placement::fill});
    place(grid, make_button(root, ser, "btn_remote", "Remote", {"set_remote_mode", "remote", action(set_remote_mode)}),
          {2, 2, Placement::fill});
    place(grid, make<QLabel>(root, "lbl_climb_start_stop", "Start or stop climbing:"), {3, 0, Placement::right});
    place(grid, make_button(root, ser, "btn_start_climb", "Start", {"start_climb", "start", action(start_climb)}),
          {3, 1, Placement::fill});
    auto* stop = make_button(root, ser, "btn_stop_climb", "Stop", {"stop_climb", "stop", action(stop_climb)});
    place(grid, stop, {3, 2, Placement::fill});
    // Esc anywhere in the window presses Stop, as in the workout window: a
    // shortcut of the window's own, so the button, its text and the Tab order
    // stay as they are.
    QObject::connect(new QShortcut(QKeySequence(Qt::Key_Escape), &root), &QShortcut::activated, stop,
                     &QPushButton::click);
    place(grid, make_button(root, ser, "btn_mon_pulse", "Monitor length", {"mon_pulses_qty", "monitor-length", action(mon_pulses_qty)}),
          {3, 4, Placement::fill});
    place(grid, make_box(root, "fr_pulses", 2, "lbl_pulses_msg", "0.0", "length in m"), {3, 5, Placement::left});
    place(grid, make<QLabel>(root, "lbl_m", "m"), {3, 6, Placement::left, 1, 5});
    auto* speed_label = make<QLabel>(root, "lbl_enter_speed", "Enter speed:");
    place(grid, speed_label, {4, 0, Placement::right});
    place(grid, make_entry(root, "ent_speed", "5", speed_label), {4, 1, Placement::left});
    place(grid, make_button(root, ser, "btn_send_speed", "Set speed", {"set_speed", "speed", action(set_speed)}),
          {4, 2, Placement::fill});
    place(grid, make_button(root, ser, "btn_mon_speed", "Monitor speed", {"mon_speed", "monitor-speed", action(mon_speed)}),
          {4, 4, Placement::fill});
    place(grid, make_box(root, "fr_speed", 2, "lbl_speed_msg", "0.0", "speed in m/min"), {4, 5, Placement::left});
    place(grid, make<QLabel>(root, "lbl_m_min", "m/min"), {4, 6, Placement::left, 1, 5});
    build_angle_block(root, ser, grid);
    place(grid, make<QLabel>(root, "lbl_received_msg", "Received msg:"), {13, 0, Placement::bottom_left});
    place(grid, make_button(root, ser, "btn_mon_all", "Monitor all", {"mon_all", "monitor-all", action(mon_all)}),
          {13, 6, Placement::fill, 30, 5});
    place(grid, make_button(root, ser, "btn_close", "Close", {"close", "close", closing}), {13, 7, Placement::left});
    place(grid, make_box(root, "frame", 5, "lbl_rx_msg", " ", "received message"),
          {14, 0, Placement::fill, 5, 5, grid_columns});

    serial_link::on_port_lost(ser, [&root](const std::string& message) {
        protocol::print_diagnostic(message + "; port closed, press Connect once it is back");
        control<QLabel>(root, "lbl_status_connection").setText(QStringLiteral("No connection"));
    });
    watch_the_window_close(ser, root);
}

void apply_start_options(QWidget& root, const std::optional<QString>& port, bool connect)
{
    if (port)
        control<QLineEdit>(root, "ent_comport").setText(*port);
    if (connect)
        control<QPushButton>(root, "btn_connect").click();
}

}  // namespace panel
