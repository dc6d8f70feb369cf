#pragma once

// Counts how often a file (a device) is opened, through inotify.

#include <QString>

#include <chrono>

class OpenCounter {
public:
    explicit OpenCounter(const QString& path);
    ~OpenCounter();
    OpenCounter(const OpenCounter&) = delete;
    OpenCounter& operator=(const OpenCounter&) = delete;

    // Opens seen since the counter was made.
    int opens();
    // The same after watching for `span`, each open read as it comes: opens
    // left unread merge into one, so opens() alone sees repeated ones once.
    int opens_after(std::chrono::milliseconds span);

private:
    int fd_;
    int count_ = 0;
};
