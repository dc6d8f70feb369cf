#pragma once

// The real window over the real port object, built as at start-up, for
// tests that press its buttons offscreen.

#include "link/serial_link.hpp"
#include "support/console_capture.hpp"
#include "support/pty_peer.hpp"
#include "window/main_window.hpp"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSerialPort>
#include <QTest>
#include <QWidget>

struct Panel {
    QSerialPort ser;
    QWidget root;

    Panel()
    {
        serial_link::configure_port(ser);
        panel::build_window(root, ser);
        root.show();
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
