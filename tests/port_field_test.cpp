// The port field: the list of the system's ports behind its arrow and
// Alt+Down, its tooltip, and the port and Connect given on the command line.

#include "link/port_list.hpp"
#include "support/panel_fixture.hpp"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QToolButton>

using serial_link::PortDescription;

namespace {

// The second port has an empty description, so its line in the list is the bare name without
// brackets. The keyboard test counts key presses down this list, so a new order here changes the
// port it picks.
const std::vector<PortDescription> three_ports{
    {"/dev/ttyUSB0", "FT232R USB UART, FTDI, 0403:6001, serial A10K3XQ2"},
    {"/dev/ttyS0", ""},
    {"COM3", "USB-SERIAL CH340, wch.cn, 1a86:7523"},
};

// The list that is open now; the test fails at once when there is none.
QMenu& open_list()
{
    // Both cases end in null here: no popup is open, or the open one is not a menu. The throw is
    // needed because QVERIFY leaves by a plain return, which a function returning a reference
    // cannot do.
    auto* list = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    if (!list)
        throw std::runtime_error("no list of ports is open");
    return *list;
}

QStringList lines_of(const QMenu& list)
{
    QStringList lines;
    for (const QAction* line : list.actions())
        lines.append(line->text());
    return lines;
}

}  // namespace

// Qt Test runs each private slot as a test of its own, and each builds its own Panel where it
// needs one, so no panel state passes between them.
class PortFieldTest : public QObject {
    Q_OBJECT

private slots:
    void list_opens_from_the_keyboard_and_choosing_only_fills_the_field()
    {
        int listed = 0;
        PtyPeer peer;
        Panel panel([&] {
            ++listed;
            return three_ports;
        });
        QCOMPARE(listed, 0);  // never at start-up
        // Connected first, so that the later checks mean something: with no open port, choosing a
        // line could not have reached the peer anyway.
        QCOMPARE(panel.connect_to(peer).err, std::string());

        auto& entry = panel.find<QLineEdit>("ent_comport");
        entry.setFocus();
        QTest::keyClick(&entry, Qt::Key_Down, Qt::AltModifier);
        QMenu& list = open_list();
        QCOMPARE(listed, 1);
        QCOMPARE(lines_of(list), QStringList({"/dev/ttyUSB0 (FT232R USB UART, FTDI, 0403:6001, serial A10K3XQ2)",
                                               "/dev/ttyS0", "COM3 (USB-SERIAL CH340, wch.cn, 1a86:7523)"}));
        const Console chosen = capture_console([&] {
            // The first Down lands on the first line and the second on /dev/ttyS0, which Return
            // takes.
            QTest::keyClick(&list, Qt::Key_Down);
            QTest::keyClick(&list, Qt::Key_Down);
            QTest::keyClick(&list, Qt::Key_Return);
        });
        QCOMPARE(entry.text(), QString("/dev/ttyS0"));
        QCOMPARE(chosen.out, std::string());
        QCOMPARE(chosen.err, std::string());
        QVERIFY(peer.received().empty());
        QCOMPARE(panel.text_of("lbl_status_connection"), QString("Connected...."));
        QTRY_VERIFY(QApplication::activePopupWidget() == nullptr);
    }

    void arrow_lists_the_ports_of_that_moment()
    {
        std::vector<PortDescription> plugged;
        // The lambda holds plugged by reference, so a port added between two clicks shows up only
        // if the panel asks again at each click.
        Panel panel([&] { return plugged; });
        auto* arrow = panel.find<QLineEdit>("ent_comport").findChild<QToolButton*>();
        QVERIFY(arrow);
        QCOMPARE(arrow->focusPolicy(), Qt::NoFocus);

        QTest::mouseClick(arrow, Qt::LeftButton);
        QMenu& empty = open_list();
        QCOMPARE(lines_of(empty), QStringList({"No serial ports found"}));
        // Disabled, so the notice cannot be chosen and end up in the field as a port name.
        QVERIFY(!empty.actions().first()->isEnabled());
        empty.close();
        QTRY_VERIFY(QApplication::activePopupWidget() == nullptr);

        plugged.push_back({"/dev/ttyACM0", "Tovrane controller"});  // plugged in meanwhile
        QTest::mouseClick(arrow, Qt::LeftButton);
        QMenu& one = open_list();
        QCOMPARE(lines_of(one), QStringList({"/dev/ttyACM0 (Tovrane controller)"}));
        // trigger() runs the line's action without a click on the menu, so the menu is closed by
        // hand at the end. The field gets the name alone, without the description.
        one.actions().first()->trigger();
        QCOMPARE(panel.text_of("ent_comport"), QString("/dev/ttyACM0"));
        QCOMPARE(panel.text_of("lbl_status_connection"), QString("No connection"));
        one.close();
    }

    void tooltip_shows_a_name_longer_than_the_field()
    {
        Panel panel;
        auto& entry = panel.find<QLineEdit>("ent_comport");
        QCOMPARE(entry.toolTip(), QString());
        const QString long_name = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K3XQ2-if00-port0";
        entry.setText(long_name);
        QCOMPARE(entry.toolTip(), long_name);
        // Going back to a short name checks that the tooltip is cleared again, not just set.
        entry.setText("COM3");
        QCOMPARE(entry.toolTip(), QString());
    }

    void ports_are_listed_by_the_names_operators_type()
    {
        using serial_link::PortFacts;
        // Six ports go in and five lines come out: tty.usbserial-1 is dropped because
        // cu.usbserial-1 is there, while tty.Bluetooth has no such twin and stays. Empty facts
        // leave no gap or comma in the brackets, and the ids are written as four hex digits,
        // 0x0403 as 0403.
        const std::vector<PortFacts> found{
            {"ttyUSB0", "/dev/ttyUSB0", "FT232R USB UART", "FTDI", 0x0403, 0x6001, "A10K3XQ2"},
            {"ttyS0", "/dev/ttyS0", {}, {}, {}, {}, {}},
            {"COM3", "\\\\.\\COM3", "USB Serial Port", "FTDI", {}, {}, {}},
            // macOS shows each adapter twice; the dial-in twin waits for carrier.
            {"cu.usbserial-1", "/dev/cu.usbserial-1", "FT232R", {}, {}, {}, {}},
            {"tty.usbserial-1", "/dev/tty.usbserial-1", "FT232R", {}, {}, {}, {}},
            {"tty.Bluetooth", "/dev/tty.Bluetooth", {}, {}, {}, {}, {}},
        };
        QStringList lines;
        for (const PortDescription& port : serial_link::describe_ports(found))
            lines.append(serial_link::port_line(port));
        QCOMPARE(lines, QStringList({"/dev/ttyUSB0 (FT232R USB UART, FTDI, 0403:6001, serial A10K3XQ2)", "/dev/ttyS0",
                                     "COM3 (USB Serial Port, FTDI)", "/dev/cu.usbserial-1 (FT232R)",
                                     "/dev/tty.Bluetooth"}));
    }

    void the_real_listing_gives_whole_paths()
    {
        const std::vector<PortDescription> ports = serial_link::list_ports();
        // With no port on the machine the loop checks nothing and the test passes, so the count is
        // logged below.
        for (const PortDescription& port : ports)
            QVERIFY2(port.name.startsWith('/'), qPrintable(port.name));
        qInfo("%zu serial ports on this machine", ports.size());
    }

    void port_from_the_command_line_and_connect_at_once()
    {
        PtyPeer peer;
        Panel panel;
        const Console started = capture_console([&] { panel::apply_start_options(panel.root, peer.slave_path(), true); });
        QCOMPARE(started.err, std::string());
        QCOMPARE(panel.text_of("ent_comport"), peer.slave_path());
        QCOMPARE(panel.text_of("lbl_status_connection"), QString("Connected...."));
        // A frame that really arrives proves the connection, which the label alone would not.
        QCOMPARE(panel.press_answered("btn_local", peer, protocol::local_mode_frame.size(), Bytes(40, 1)).frame,
                 bytes_of(protocol::local_mode_frame));
    }

    void port_alone_only_fills_the_field_and_a_failed_connect_is_reported()
    {
        Panel panel;
        panel::apply_start_options(panel.root, QString("/dev/tovrane-none"), false);
        QCOMPARE(panel.text_of("ent_comport"), QString("/dev/tovrane-none"));
        QCOMPARE(panel.text_of("lbl_status_connection"), QString("No connection"));
        // nullopt leaves the field as it was, so this call tries the path the first call put
        // there.
        const Console failed = capture_console([&] { panel::apply_start_options(panel.root, std::nullopt, true); });
        QVERIFY2(failed.err.starts_with("connect: cannot open serial port \"/dev/tovrane-none\": No such file"),
                 failed.err.c_str());
        QVERIFY(panel.root.isVisible());
        QCOMPARE(panel.text_of("lbl_status_connection"), QString("No connection"));
    }
};

QTEST_MAIN(PortFieldTest)
#include "port_field_test.moc"
