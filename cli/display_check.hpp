#pragma once

// Without a window system Qt ends the program with a fatal message and a hint
// about reinstalling; the person gets one line saying what to do instead, and
// exit status 1. What the platform says while it comes up is held, and passed
// on once it is up. Made just before the QApplication, dropped just after.

#include <QString>
#include <QtGlobal>

#include <string>
#include <vector>

namespace cli {

class DisplayCheck {
public:
    // `program` starts the line; `instead` says what else the person can do.
    DisplayCheck(std::string program, std::string instead);
    ~DisplayCheck();
    DisplayCheck(const DisplayCheck&) = delete;
    DisplayCheck& operator=(const DisplayCheck&) = delete;

private:
    struct Held {
        QtMsgType type;
        const char* category;  // Qt's categories are static strings
        QString text;
    };

    static void hold(QtMsgType type, const QMessageLogContext& context, const QString& text);

    static inline QtMessageHandler previous_ = nullptr;
    static inline std::vector<Held> held_;
    static inline std::string program_;
    static inline std::string instead_;
};

}  // namespace cli
