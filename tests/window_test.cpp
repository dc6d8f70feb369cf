// The real window, offscreen: its layout, its fixed commands against a
// pseudo-terminal peer, its failures and its two Close buttons.

#include "link/journal.hpp"
#include "window/leaving.hpp"
#include "window/termination.hpp"
#include "support/open_link.hpp"
#include "support/panel_fixture.hpp"

#include <QAccessible>
#include <QApplication>
#include <QElapsedTimer>
#include <QFrame>
#include <QGridLayout>
#include <QStyle>
#include <QTemporaryDir>
#include <QToolButton>

#include <csignal>
#include <thread>


namespace {

// The checksum of a frame, as the journal writes it: "9F 3C".
QString hex_tail(const protocol::Frame& frame)
{
    return QString::fromStdString(serial_link::hex_bytes(std::span(frame).last(2)));
}

enum class Placement { right, left, fill, bottom_left };

struct Expected {
    QString name;
    QString text;
    int row;
    int column;
    Placement placement;
    int pad_x = 5;
    int pad_y = 5;
    int span = 1;
};

// The controls in creation order, as an operator's manual would list them.
QList<Expected> expected_controls()
{
    QList<Expected> controls{
        {"lbl_enter_ser_port", "Enter serial port nr:", 0, 0, Placement::right},
        {"ent_comport", "COM8", 0, 1, Placement::right},
        {"btn_close", "Close", 0, 7, Placement::fill},
        {"lbl_connect_to_device", "Connect to Tovrane", 1, 0, Placement::right},
        {"btn_connect", "Connect", 1, 1, Placement::fill},
        {"lbl_status_connection", "No connection", 1, 2, Placement::right},
        {"lbl_function_mode", "Set Function Mode", 2, 0, Placement::right},
        {"btn_local", "Local", 2, 1, Placement::fill},
        {"btn_remote", "Remote", 2, 2, Placement::fill},
        {"lbl_climb_start_stop", "Start or stop climbing:", 3, 0, Placement::right},
        {"btn_start_climb", "Start", 3, 1, Placement::fill},
        {"btn_stop_climb", "Stop", 3, 2, Placement::fill},
        {"btn_mon_pulse", "Monitor length", 3, 4, Placement::fill},
        {"fr_pulses", "0.0", 3, 5, Placement::left},
        {"lbl_m", "m", 3, 6, Placement::left, 1, 5},
        {"lbl_enter_speed", "Enter speed:", 4, 0, Placement::right},
        {"ent_speed", "5", 4, 1, Placement::left},
        {"btn_send_speed", "Set speed", 4, 2, Placement::fill},
        {"btn_mon_speed", "Monitor speed", 4, 4, Placement::fill},
        {"fr_speed", "0.0", 4, 5, Placement::left},
        {"lbl_m_min", "m/min", 4, 6, Placement::left, 1, 5},
    };
    for (int k = 1; k <= 10; ++k) {
        const int row = 6 + (k - 1) / 2;
        const int column = k % 2 ? 0 : 4;
        const QString n = QString::number(k);
        controls.append({"lbl_enter_an" + n, "Enter Angle " + n + ":", row, column, Placement::right});
        controls.append({"ent_an" + n, QString::number(5 * k + 5), row, column + 1, Placement::left});
        controls.append({"btn_send_an" + n, "Set angle " + n, row, column + 2, Placement::fill});
    }
    controls.append({"lbl_received_msg", "Received msg:", 13, 0, Placement::bottom_left});
    controls.append({"btn_mon_all", "Monitor all", 13, 6, Placement::fill, 30, 5});
    controls.append({"btn_close", "Close", 13, 7, Placement::left});
    controls.append({"frame", " ", 14, 0, Placement::fill, 5, 5, 8});
    return controls;
}

QString shown_text(QWidget* control)
{
    if (auto* label = qobject_cast<QLabel*>(control))
        return label->text();
    if (auto* entry = qobject_cast<QLineEdit*>(control))
        return entry->text();
    if (auto* button = qobject_cast<QPushButton*>(control))
        return button->text();
    return control->findChild<QLabel*>()->text();  // a box shows the label it holds
}

}  // namespace

class WindowTest : public QObject {
    Q_OBJECT

private slots:
    void controls_sit_in_their_cells_in_creation_order()
    {
        Panel panel;
        QVERIFY(QTest::qWaitForWindowExposed(&panel.root));
        auto& grid = *qobject_cast<QGridLayout*>(panel.root.layout());
        const QList<Expected> expected = expected_controls();

        // Every control of the grid in the order the grid holds them, which is creation order.
        QCOMPARE(grid.count(), expected.size());
        for (int i = 0; i < grid.count(); ++i) {
            const Expected& want = expected[i];
            QLayout* padded = grid.itemAt(i)->layout();
            QWidget* control = padded->itemAt(0)->widget();
            const QByteArray what = want.name.toUtf8();
            QCOMPARE(control->objectName(), want.name);
            QCOMPARE(shown_text(control), want.text);

            int row, column, rows, columns;
            grid.getItemPosition(i, &row, &column, &rows, &columns);
            QCOMPARE(QList({row, column, rows, columns}), QList({want.row, want.column, 1, want.span}));
            QCOMPARE(padded->contentsMargins(), QMargins(want.pad_x, want.pad_y, want.pad_x, want.pad_y));

            const QRect cell = grid.cellRect(row, column).united(grid.cellRect(row, column + columns - 1));
            const QRect at = control->geometry();
            switch (want.placement) {
            case Placement::right:
                QVERIFY2(at.right() == cell.right() - want.pad_x && at.left() >= cell.left() + want.pad_x, what);
                break;
            case Placement::left:
                QVERIFY2(at.left() == cell.left() + want.pad_x && at.right() <= cell.right() - want.pad_x, what);
                break;
            case Placement::fill:
                QVERIFY2(at.left() == cell.left() + want.pad_x && at.right() == cell.right() - want.pad_x, what);
                break;
            case Placement::bottom_left:
                QVERIFY2(at.left() == cell.left() + want.pad_x && at.bottom() == cell.bottom() - want.pad_y, what);
                break;
            }
            if (want.placement != Placement::bottom_left)
                QVERIFY2(qAbs(at.center().y() - cell.center().y()) <= 1, what);
        }
    }

    void grid_shares_space_equally_with_a_minimum()
    {
        Panel panel;
        QVERIFY(QTest::qWaitForWindowExposed(&panel.root));
        auto& grid = *qobject_cast<QGridLayout*>(panel.root.layout());
        QCOMPARE(grid.rowCount(), 15);
        QCOMPARE(grid.columnCount(), 8);
        for (int row = 0; row < grid.rowCount(); ++row) {
            QCOMPARE(grid.rowStretch(row), 1);
            QCOMPARE(grid.rowMinimumHeight(row), 50);
            QVERIFY(grid.cellRect(row, 3).height() >= 50);  // also the empty rows
        }
        for (int column = 0; column < grid.columnCount(); ++column) {
            QCOMPARE(grid.columnStretch(column), 1);
            QCOMPARE(grid.columnMinimumWidth(column), 50);
        }
        // Spare space is shared by all 15 rows alike: the empty rows grow too.
        panel.root.resize(panel.root.width() + 400, panel.root.height() + 600);
        QTest::qWait(0);
        panel.root.layout()->activate();
        QCOMPARE(grid.cellRect(5, 3).height(), grid.cellRect(11, 3).height());
        QVERIFY(grid.cellRect(5, 3).height() >= 50 + 600 / 15 - 1);
    }

    void window_title_boxes_and_entries()
    {
        Panel panel;
        QVERIFY(QTest::qWaitForWindowExposed(&panel.root));
        QCOMPARE(panel.root.windowTitle(), QString("Tovrane Remote Access"));
        for (auto [name, label, border] : {std::tuple{"fr_pulses", "lbl_pulses_msg", 2},
                                           {"fr_speed", "lbl_speed_msg", 2}, {"frame", "lbl_rx_msg", 5}}) {
            auto& box = panel.find<QFrame>(name);
            QCOMPARE(box.frameShape(), QFrame::Panel);
            QCOMPARE(box.frameShadow(), QFrame::Sunken);
            QCOMPARE(box.lineWidth(), border);
            auto& shown = panel.find<QLabel>(label);
            QCOMPARE(shown.parentWidget(), &box);
            QCOMPARE(shown.geometry().left(), border + 5);
        }
        auto& pulses = panel.find<QFrame>("fr_pulses");
        QCOMPARE(pulses.width(), panel.find<QLabel>("lbl_pulses_msg").width() + 2 * 5 + 2 * 2);

        // Six characters wide: narrower than Qt's default entry, wide enough for six digits.
        auto& speed = panel.find<QLineEdit>("ent_speed");
        QVERIFY(speed.width() >= speed.fontMetrics().horizontalAdvance("000000"));
        QVERIFY(speed.width() < QLineEdit().sizeHint().width());
        for (const char* entry : {"ent_an1", "ent_an10"})
            QCOMPARE(panel.find<QLineEdit>(entry).width(), speed.width());
        // The port field keeps six characters of text beside the arrow inside it.
        auto& port = panel.find<QLineEdit>("ent_comport");
        const auto* arrow = port.findChild<QToolButton*>();
        QVERIFY(arrow && arrow->isVisible());
        QVERIFY2(arrow->geometry().left() >= speed.width() - 2 * port.style()->pixelMetric(QStyle::PM_DefaultFrameWidth),
                 qPrintable(QString("arrow at %1, six characters need %2").arg(arrow->geometry().left()).arg(speed.width())));
    }

    void tab_walks_entries_and_buttons_in_creation_order()
    {
        Panel panel;
        panel.root.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&panel.root));
        QStringList expected;
        for (const Expected& control : expected_controls())
            if (control.name.startsWith("ent_") || control.name.startsWith("btn_"))
                expected.append(control.name);
        QCOMPARE(expected.size(), 33);

        panel.find<QLineEdit>("ent_comport").setFocus();
        QStringList walked;
        for (int i = 0; i <= expected.size(); ++i) {
            walked.append(QApplication::focusWidget()->objectName());
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        }
        expected.append("ent_comport");  // and round again
        QCOMPARE(walked, expected);
    }

    void screen_readers_name_entries_by_their_labels_and_displays_by_what_they_show()
    {
        Panel panel;
        QCOMPARE(panel.find<QLabel>("lbl_enter_speed").buddy(), &panel.find<QLineEdit>("ent_speed"));
        QCOMPARE(panel.find<QLabel>("lbl_enter_ser_port").buddy(), &panel.find<QLineEdit>("ent_comport"));
        for (int k = 1; k <= 10; ++k) {
            const QByteArray n = QByteArray::number(k);
            QCOMPARE(panel.find<QLabel>("lbl_enter_an" + n).buddy(), &panel.find<QLineEdit>("ent_an" + n));
        }
        for (auto [display, says, text] : {std::tuple{"lbl_pulses_msg", "length in m", "0.0"},
                                           {"lbl_speed_msg", "speed in m/min", "0.0"},
                                           {"lbl_rx_msg", "received message", " "}}) {
            QAccessibleInterface* heard = QAccessible::queryAccessibleInterface(&panel.find<QLabel>(display));
            QVERIFY(heard);
            QCOMPARE(heard->text(QAccessible::Name), QString(text));
            QCOMPARE(heard->text(QAccessible::Description), QString(says));
        }
    }

    // What a screen reader reads of a display is the value it shows, after every change.
    void screen_readers_hear_a_new_reading()
    {
        PtyPeer peer;
        Panel panel;
        panel.connect_to(peer);
        const Answered read = panel.press_answered("btn_mon_speed", peer, protocol::monitor_speed_frame.size(),
                                                   Bytes{0xC2, 0x07, 0x00, 49, 0x00});
        QCOMPARE(read.console.out, std::string("49\n"));
        QAccessibleInterface* heard = QAccessible::queryAccessibleInterface(&panel.find<QLabel>("lbl_speed_msg"));
        QCOMPARE(heard->text(QAccessible::Name), panel.text_of("lbl_speed_msg"));
        QVERIFY2(heard->text(QAccessible::Name) != QLatin1String("0.0"), qPrintable(heard->text(QAccessible::Name)));
    }

    void pointer_shows_busy_while_an_action_holds_the_window_data()
    {
        QTest::addColumn<QByteArray>("button");
        QTest::addColumn<Bytes>("reply");
        QTest::addColumn<bool>("fails");
        QTest::newRow("an exchange") << QByteArray("btn_local") << bytes_of(protocol::local_mode_frame) << false;
        QTest::newRow("a reading that fails") << QByteArray("btn_mon_speed") << Bytes{0xC2, 0x07, 0x01} << true;
    }

    void pointer_shows_busy_while_an_action_holds_the_window()
    {
        QFETCH(QByteArray, button);
        QFETCH(Bytes, reply);
        QFETCH(bool, fails);
        PtyPeer peer;
        Panel panel;
        panel.connect_to(peer);
        QVERIFY(QApplication::overrideCursor() == nullptr);
        // readyRead comes inside the action's read, while it holds the window.
        Qt::CursorShape during = Qt::ArrowCursor;
        QObject::connect(&panel.ser, &QSerialPort::readyRead, [&] {
            if (const QCursor* pointer = QApplication::overrideCursor())
                during = pointer->shape();
        });
        auto answered = peer.answer(button == "btn_local" ? 5 : 4, reply);
        const Console console = panel.press(button);
        answered.get();
        QCOMPARE(during, Qt::WaitCursor);
        QVERIFY(QApplication::overrideCursor() == nullptr);
        QCOMPARE(console.err.empty(), !fails);
    }

    void fixed_commands_send_their_frame_and_show_the_reply_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<Bytes>("frame");
        QTest::addColumn<Bytes>("reply");
        QTest::addColumn<QString>("console");
        QTest::addColumn<QString>("received_line");
        const Bytes echo = bytes_of(protocol::local_mode_frame);
        QTest::newRow("local, echoed") << "btn_local" << echo << echo << "[160, 5, 0, 178, 114]\n" << "160 5 0 178 114";
        QTest::newRow("remote") << "btn_remote" << bytes_of(protocol::remote_mode_frame) << Bytes{} << "[]\n" << "";
        QTest::newRow("start") << "btn_start_climb" << bytes_of(protocol::start_frame) << Bytes{} << "[]\n" << "";
        QTest::newRow("stop") << "btn_stop_climb" << bytes_of(protocol::stop_frame) << Bytes{} << "[]\n" << "";
        QTest::newRow("monitor all") << "btn_mon_all" << bytes_of(protocol::monitor_all_frame) << Bytes{1, 2, 3}
                                     << "[1, 2, 3]\n" << "1 2 3";
    }

    void fixed_commands_send_their_frame_and_show_the_reply()
    {
        QFETCH(QString, button);
        QFETCH(Bytes, frame);
        QFETCH(Bytes, reply);
        QFETCH(QString, console);
        QFETCH(QString, received_line);
        PtyPeer peer;
        Panel panel;
        QCOMPARE(panel.connect_to(peer).err, std::string());
        QCOMPARE(panel.text_of("lbl_status_connection"), QString("Connected...."));
        panel.find<QLabel>("lbl_rx_msg").setText("left from an earlier reply");
        auto answered = peer.answer(frame.size(), reply);

        QElapsedTimer timer;
        timer.start();
        const double cpu_before = cpu_seconds();
        const Console shown = panel.press(button.toLatin1());
        const double cpu = cpu_seconds() - cpu_before;
        const qint64 wall = timer.elapsed();

        QCOMPARE(answered.get(), frame);
        QCOMPARE(QString::fromStdString(shown.out), console);
        QCOMPARE(shown.err, std::string());
        QCOMPARE(panel.text_of("lbl_rx_msg"), received_line);
        // 0.1 s wait plus the whole second of a reply shorter than 40 bytes.
        QVERIFY2(wall >= 1080 && wall < 2000, qPrintable(QString::number(wall)));
        QVERIFY2(cpu < 0.2, qPrintable(QString::number(cpu)));
        qInfo("%s: %lld ms wall, %.1f ms CPU", qPrintable(button), wall, cpu * 1000);
    }

    // Esc presses Stop wherever the focus is: the same frame, the same console line.
    void escape_sends_stop_from_anywhere_in_the_window_data()
    {
        QTest::addColumn<QString>("focus");
        for (const char* focus : {"ent_comport", "ent_speed", "btn_start_climb", "btn_send_an10"})
            QTest::newRow(focus) << focus;
    }

    void escape_sends_stop_from_anywhere_in_the_window()
    {
        QFETCH(QString, focus);
        PtyPeer peer;
        Panel panel;
        QCOMPARE(panel.connect_to(peer).err, std::string());
        auto* focused = panel.root.findChild<QWidget*>(focus);
        QVERIFY(focused);
        const Bytes stop = bytes_of(protocol::stop_frame);
        auto answered = peer.answer(stop.size(), stop);
        const Console shown = capture_console([&] { QTest::keyClick(focused, Qt::Key_Escape); });
        QCOMPARE(answered.get(), stop);
        QCOMPARE(shown.out, std::string("[160, 0, 0, 226, 113]\n"));
        QCOMPARE(shown.err, std::string());
    }

    void command_before_connect_sends_nothing_and_is_reported()
    {
        PtyPeer peer;
        Panel panel;
        const Console shown = panel.press("btn_start_climb");
        QCOMPARE(shown.out, std::string());
        QVERIFY2(shown.err.starts_with("start_climb: ") && shown.err.find("not open") != std::string::npos
                     && std::count(shown.err.begin(), shown.err.end(), '\n') == 1,
                 shown.err.c_str());
        QVERIFY(peer.received().empty());
        QCOMPARE(panel.text_of("lbl_status_connection"), QString("No connection"));
        QCOMPARE(panel.text_of("lbl_rx_msg"), QString(" "));
    }

    void port_that_does_not_exist_keeps_no_connection()
    {
        Panel panel;
        panel.type_into("ent_comport", "/dev/tovrane-missing");
        const Console shown = panel.press("btn_connect");
        QVERIFY2(shown.err.starts_with("connect: ") && shown.err.find("/dev/tovrane-missing") != std::string::npos
                     && shown.err.find("No such file or directory") != std::string::npos,
                 shown.err.c_str());
        QCOMPARE(panel.text_of("lbl_status_connection"), QString("No connection"));
        QVERIFY(!panel.ser.isOpen());
    }

    void connect_while_connected_fails_and_keeps_the_port()
    {
        PtyPeer peer;
        PtyPeer other;
        Panel panel;
        panel.connect_to(peer);
        const Console again = panel.connect_to(other);
        QVERIFY2(again.err.starts_with("connect: ") && again.err.find("already open") != std::string::npos,
                 again.err.c_str());
        QCOMPARE(panel.text_of("lbl_status_connection"), QString("Connected...."));
        // A full reply: the exchange returns at once.
        QCOMPARE(panel.press_answered("btn_stop_climb", peer, protocol::stop_frame.size(), Bytes(40, 7)).frame,
                 bytes_of(protocol::stop_frame));
        QVERIFY(other.received().empty());
    }

    // The operator's record: what each press sent and got, under its word.
    void a_journal_finds_each_press()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("journal.csv");
        PtyPeer peer;
        Panel panel;
        serial_link::keep_journal(panel.ser, std::make_shared<serial_link::Journal>(path, "tovrane-panel"));
        panel.connect_to(peer);
        panel.press_answered("btn_send_an3", peer, 5, Bytes{0xA0, 0x03, 0x14});
        panel.press("btn_start_climb");  // nobody answers
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QStringList lines = QString::fromLatin1(file.readAll()).split('\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 4);
        QCOMPARE(lines[0], QString("time,source,action,sent,received,result"));
        QVERIFY2(lines[1].endsWith("Z,tovrane-panel,connect,,,ok"), qPrintable(lines[1]));
        QVERIFY2(lines[2].endsWith("Z,tovrane-panel,angle,A0 03 14 " + hex_tail(protocol::angle_frame(20)) + ",A0 03 14,ok"),
                 qPrintable(lines[2]));
        QVERIFY2(lines[3].endsWith("Z,tovrane-panel,start,A0 01 00 72 70,,ok"), qPrintable(lines[3]));
    }

    void each_close_button_prints_once_and_ends_the_event_loop_data()
    {
        QTest::addColumn<int>("which");
        QTest::addColumn<bool>("connected");
        QTest::newRow("top, not connected") << 0 << false;
        QTest::newRow("top, connected") << 0 << true;
        QTest::newRow("bottom, not connected") << 1 << false;
        QTest::newRow("bottom, connected") << 1 << true;
    }

    void each_close_button_prints_once_and_ends_the_event_loop()
    {
        QFETCH(int, which);
        QFETCH(bool, connected);
        PtyPeer peer;
        Panel panel;
        if (connected)
            panel.connect_to(peer);
        QCOMPARE(panel.root.findChildren<QPushButton*>("btn_close").size(), 2);
        const Panel::Closed closed = panel.close_with(which);
        QCOMPARE(closed.exit_code, 0);
        QCOMPARE(closed.console.out, std::string("Closing Tovrane serial\n"));
        QCOMPARE(closed.console.err, std::string());
        QVERIFY(!panel.ser.isOpen());
    }

    // Start sent and no Stop since: each end of the panel says the machine may
    // still be climbing, or with --stop-on-close sends Stop first and prints
    // its reply as Stop does. After a Stop, nothing is said or sent.
    void an_end_of_the_panel_says_or_stops_a_machine_that_may_climb_data()
    {
        QTest::addColumn<QString>("end");
        QTest::addColumn<bool>("stop_on_close");
        QTest::addColumn<bool>("stopped_before");
        for (const char* end : {"Close", "the window's close", "SIGTERM"}) {
            QTest::addRow("%s", end) << end << false << false;
            QTest::addRow("%s, --stop-on-close", end) << end << true << false;
        }
        QTest::newRow("Close after a Stop") << "Close" << false << true;
        QTest::newRow("Close after a Stop, --stop-on-close") << "Close" << true << true;
    }

    // With --stop-on-close, a Stop that nobody answers is said: the machine may still climb.
    void an_unanswered_stop_at_the_panels_end_is_said()
    {
        PtyPeer peer;
        Panel panel;
        panel::set_stop_on_close(panel.ser, true);
        panel.connect_to(peer);
        const Bytes start = bytes_of(protocol::start_frame), stop = bytes_of(protocol::stop_frame);
        panel.press_answered("btn_start_climb", peer, start.size(), start);
        auto heard = peer.answer(stop.size(), Bytes{});
        const Console console = panel.close_with(0).console;
        QCOMPARE(heard.get(), stop);
        QCOMPARE(console.out, std::string("[]\nClosing Tovrane serial\n"));
        QCOMPARE(console.err, std::string("stop: no reply within 1 s: the machine may still be climbing\n"));
    }

    void an_end_of_the_panel_says_or_stops_a_machine_that_may_climb()
    {
        QFETCH(QString, end);
        QFETCH(bool, stop_on_close);
        QFETCH(bool, stopped_before);
        PtyPeer peer;
        Panel panel;
        panel::close_on_termination(panel.ser);
        panel::set_stop_on_close(panel.ser, stop_on_close);
        panel.connect_to(peer);
        const Bytes start = bytes_of(protocol::start_frame), stop = bytes_of(protocol::stop_frame);
        panel.press_answered("btn_start_climb", peer, start.size(), start);
        if (stopped_before)
            panel.press_answered("btn_stop_climb", peer, stop.size(), stop);
        auto answered = peer.answer(stop.size(), stop);
        Console console;
        if (end == "Close") {
            console = panel.close_with(0).console;
        } else if (end == "the window's close") {
            console = capture_console([&] { panel.root.close(); });
        } else {
            console = capture_console([&] {
                QTimer::singleShot(0, [] { ::raise(SIGTERM); });
                QCOMPARE(QCoreApplication::exec(), 143);
            });
        }
        const bool stop_due = stop_on_close && !stopped_before;
        QCOMPARE(answered.get(), stop_due ? stop : Bytes{});
        const std::string closing = end == "Close" ? "Closing Tovrane serial\n" : "";
        QCOMPARE(console.out, (stop_due ? "[160, 0, 0, 226, 113]\n" : "") + closing);
        const bool said = !stop_on_close && !stopped_before;
        QCOMPARE(console.err, std::string(said ? "the machine may still be climbing: this panel sent Start and no Stop "
                                                 "since (--stop-on-close sends Stop as the panel ends)\n"
                                               : ""));
    }

    void lost_device_closes_the_port_once_and_connect_works_again()
    {
        Panel panel;
        auto peer = std::make_unique<PtyPeer>();
        const QString lost_path = peer->slave_path();
        panel.connect_to(*peer);

        const Console idle = capture_console([&] {
            peer->hang_up();
            const double cpu_before = cpu_seconds();
            QTest::qWait(1000);
            const double cpu = cpu_seconds() - cpu_before;
            QVERIFY2(cpu < 0.1, qPrintable(QString("%1 s CPU while idle after the hang-up").arg(cpu)));
        });
        QCOMPARE(std::count(idle.err.begin(), idle.err.end(), '\n'), 1);
        QVERIFY2(idle.err.find(lost_path.toStdString()) != std::string::npos
                     && idle.err.find("lost") != std::string::npos,
                 idle.err.c_str());
        // Qt's text left over from setting the modem lines is not this error's.
        QVERIFY2(idle.err.find("Inappropriate ioctl") == std::string::npos, idle.err.c_str());
        QCOMPARE(idle.out, std::string());
        QCOMPARE(panel.text_of("lbl_status_connection"), QString("No connection"));
        QVERIFY(!panel.ser.isOpen());

        const Console next = panel.press("btn_start_climb");
        QVERIFY2(next.err.starts_with("start_climb: ") && next.err.find("not open") != std::string::npos,
                 next.err.c_str());

        PtyPeer back;
        QCOMPARE(panel.connect_to(back).err, std::string());
        QCOMPARE(panel.text_of("lbl_status_connection"), QString("Connected...."));
        QCOMPARE(panel.press_answered("btn_local", back, protocol::local_mode_frame.size(), Bytes(40, 1)).frame,
                 bytes_of(protocol::local_mode_frame));
    }

    void hang_up_while_the_read_waits_ends_that_action_as_lost()
    {
        Panel panel;
        auto peer = std::make_unique<PtyPeer>();
        const std::string path = peer->slave_path().toStdString();
        panel.connect_to(*peer);
        // Whenever Qt reports the loss, the port must still be open: it is
        // closed only once the wait has returned.
        QList<bool> open_when_reported;
        QObject::connect(&panel.ser, &QSerialPort::errorOccurred, [&](QSerialPort::SerialPortError error) {
            if (error != QSerialPort::NoError)
                open_when_reported.append(panel.ser.isOpen());
        });
        std::thread pulled([&] {
            peer->answer(protocol::local_mode_frame.size(), {}).get();
            std::this_thread::sleep_for(std::chrono::milliseconds(400));  // the read is waiting by now
            peer->hang_up();
        });
        QElapsedTimer timer;
        timer.start();
        const Console shown = panel.press("btn_local");
        const qint64 wall = timer.elapsed();
        pulled.join();
        QCOMPARE(QString::fromStdString(shown.err),
                 QString::fromStdString("serial port \"" + path + "\" lost: the device was unplugged or hung up; port "
                                        "closed, press Connect once it is back\n"
                                        "set_local_mode: reading from the serial port failed: the device was lost and "
                                        "the port has been closed\n"));
        QCOMPARE(shown.out, std::string());
        QVERIFY2(wall < 1000, qPrintable(QString::number(wall)));  // the read ended with the loss, not its deadline
        QCOMPARE(panel.text_of("lbl_status_connection"), QString("No connection"));
        QVERIFY(!panel.ser.isOpen());
        QVERIFY(!open_when_reported.isEmpty());
        QVERIFY(!open_when_reported.contains(false));
    }

    void device_lost_during_an_exchange_is_reported_and_the_window_goes_on()
    {
        PtyPeer peer;
        Panel panel;
        panel.connect_to(peer);
        peer.hang_up();
        const Console shown = panel.press("btn_remote");
        QVERIFY2(shown.err.find("set_remote_mode: ") != std::string::npos
                     && shown.err.find("lost") != std::string::npos,
                 shown.err.c_str());
        QCOMPARE(panel.text_of("lbl_status_connection"), QString("No connection"));
        const Console after = capture_console([] { QTest::qWait(200); });
        QCOMPARE(after.err, std::string());  // reported once, not per error signal
    }
};

QTEST_MAIN(WindowTest)
#include "window_test.moc"
