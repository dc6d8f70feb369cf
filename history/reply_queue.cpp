#include "history/reply_queue.hpp"

#include <deque>
#include <mutex>

namespace history {

struct ReplyQueue::Poster::State {
    std::mutex mutex;
    std::deque<std::function<void()>> replies;
    ReplyQueue* owner = nullptr;  // null once the queue is gone
};

ReplyQueue::ReplyQueue(QObject* parent) : QObject(parent)
{
    poster_.state_ = std::make_shared<Poster::State>();
    poster_.state_->owner = this;
}

ReplyQueue::~ReplyQueue()
{
    std::lock_guard lock(poster_.state_->mutex);
    poster_.state_->owner = nullptr;
    poster_.state_->replies.clear();
}

void ReplyQueue::Poster::operator()(std::function<void()> reply) const
{
    std::lock_guard lock(state_->mutex);
    if (!state_->owner)
        return;
    state_->replies.push_back(std::move(reply));
    if (state_->replies.size() == 1)
        QMetaObject::invokeMethod(state_->owner, "deliver", Qt::QueuedConnection);
}

void ReplyQueue::deliver()
{
    std::deque<std::function<void()>> replies;
    {
        std::lock_guard lock(poster_.state_->mutex);
        replies.swap(poster_.state_->replies);
    }
    for (const std::function<void()>& reply : replies)
        reply();
}

}  // namespace history
