#pragma once

// The real window over the real port object, built as at start-up, for
// tests that press its buttons offscreen.

#include "link/serial_link.hpp"
#include "protocol/protocol.hpp"
#include "support/console_capture.hpp"
#include "support/pty_peer.hpp"
#include "window/main_window.hpp"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSerialPort>
#include <QTest>
#include <QTimer>
#include <QWidget>

// The offscreen platform warns whenever a window's size hints change; QtTest
// would log that on standard output in the middle of what the panel prints.
inline void hush_offscreen_size_hint_warnings()
{
    static const QtMessageHandler qtest_handler = qInstallMessageHandler(
        [](QtMsgType type, const QMessageLogContext& context, const QString& message) {
            if (message != QLatin1String("This plugin does not support propagateSizeHints()"))
                qtest_handler(type, context, message);
        });
}

struct Answered {
    Bytes frame;
    Console console;
};

struct Panel {
    QSerialPort ser;
    QWidget root;

    explicit Panel(panel::PortLister list_ports = serial_link::list_ports)
    {
        hush_offscreen_size_hint_warnings();
        serial_link::configure_port(ser);
        panel::build_window(root, ser, std::move(list_ports));
        root.show();
        // Lets the platform's start-up chatter pass before a test listens to the console.
        if (!QTest::qWaitForWindowExposed(&root))
            throw std::runtime_error("the panel's window was never shown");
    }

    template <class Control>
    Control& find(const char* name)
    {
        return panel::control<Control>(root, name);
    }

    QString text_of(const char* name)
    {
        if (auto* entry = root.findChild<QLineEdit*>(QString::fromLatin1(name)))
            return entry->text();
        return find<QLabel>(name).text();
    }

    void type_into(const char* entry_name, const QString& text)
    {
        auto& entry = find<QLineEdit>(entry_name);
        entry.clear();
        QTest::keyClicks(&entry, text);
    }

    Console press(const char* button)
    {
        return capture_console([&] { QTest::mouseClick(&find<QPushButton>(button), Qt::LeftButton); });
    }

    // Presses the button while the peer answers its frame as a controller
    // does, once the frame is in; the frame as it arrived, and the console.
    Answered press_answered(const char* button, PtyPeer& peer, std::size_t frame_bytes, Bytes reply)
    {
        auto answered = peer.answer(frame_bytes, std::move(reply));
        Console console = press(button);
        return {answered.get(), std::move(console)};
    }

    Console connect_to(const QString& port)
    {
        type_into("ent_comport", port);
        return press("btn_connect");
    }

    Console connect_to(const PtyPeer& peer) { return connect_to(peer.slave_path()); }

    struct Closed {
        int exit_code;  // 99: Close did not stop the event loop
        Console console;
    };

    // Presses Close (0: top, 1: bottom) with the event loop running, as an operator would.
    Closed close_with(int which = 0)
    {
        const QList<QPushButton*> buttons = root.findChildren<QPushButton*>("btn_close");
        Closed closed{-1, {}};
        closed.console = capture_console([&] {
            QTimer::singleShot(0, [&] { QTest::mouseClick(buttons.at(which), Qt::LeftButton); });
            // Owned here, so it cannot fire into a later test's event loop.
            QTimer give_up;
            give_up.setSingleShot(true);
            QObject::connect(&give_up, &QTimer::timeout, [] { QCoreApplication::exit(99); });
            give_up.start(5000);
            closed.exit_code = QCoreApplication::exec();
        });
        return closed;
    }
};
