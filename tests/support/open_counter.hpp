#pragma once

// Counts how often a file (a device) is opened, through inotify.

#include <QString>

class OpenCounter {
public:
    explicit OpenCounter(const QString& path);
    ~OpenCounter();
    OpenCounter(const OpenCounter&) = delete;
    OpenCounter& operator=(const OpenCounter&) = delete;

    // Opens seen since the counter was made.
    int opens();

private:
    int fd_;
    int count_ = 0;
};
