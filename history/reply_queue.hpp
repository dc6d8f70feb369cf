#pragma once

// Work handed from one thread to the thread of a QObject (a worker's results
// back to a window, or a window's work to the port's worker), through a
// std::mutex: the poster says what to do, and the queue's thread runs it. Only an argument-free call crosses Qt's event queue,
// so nothing a worker made is read through a lock ThreadSanitizer cannot see.
// Once the queue is gone, what a worker still posts is dropped.

#include <QObject>

#include <functional>
#include <memory>

namespace history {

class ReplyQueue : public QObject {
    Q_OBJECT
public:
    explicit ReplyQueue(QObject* parent = nullptr);
    ~ReplyQueue() override;

    // What a worker holds to post with; it outlives the queue harmlessly.
    class Poster {
    public:
        void operator()(std::function<void()> reply) const;

    private:
        friend class ReplyQueue;
        struct State;
        std::shared_ptr<State> state_;
    };
    Poster poster() const { return poster_; }

private slots:
    void deliver();

private:
    Poster poster_;
};

}  // namespace history
