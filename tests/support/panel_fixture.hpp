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

struct Panel {
    QSerialPort ser;
    QWidget root;

    Panel()
    {
        hush_offscreen_size_hint_warnings();
        serial_link::configure_port(ser);
        panel::build_window(root, ser);
        root.show();
        // Lets the platform's start-up chatter pass before a test listens to the console.
        QTest::qWaitForWindowExposed(&root);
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

    Console connect_to(const PtyPeer& peer)
    {
        type_into("ent_comport", peer.slave_path());
        return press("btn_connect");
    }
};
