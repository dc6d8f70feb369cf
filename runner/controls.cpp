#include "runner/controls.hpp"

#include "link/interrupts.hpp"

namespace runner {

namespace {

// A press that sends Stop cuts the exchange under way short, and Next step
// a sample; the runner lets a set-point's exchange end first.
bool cuts_short(Press press)
{
    return press == Press::stop || press == Press::pause || press == Press::close || press == Press::next_step;
}

}  // namespace

void Controls::press(Press press)
{
    {
        const std::lock_guard lock(mutex_);
        if (press == Press::harder || press == Press::easier)
            intensity_ += press == Press::harder ? 1 : -1;
        else
            pressed_.push_back(press);
    }
    if (cuts_short(press))
        serial_link::interrupt_waits();
    else
        serial_link::nudge();
}

std::optional<Press> Controls::take()
{
    const std::lock_guard lock(mutex_);
    if (pressed_.empty())
        return std::nullopt;
    const Press press = pressed_.front();
    pressed_.pop_front();
    return press;
}

int Controls::take_intensity()
{
    const std::lock_guard lock(mutex_);
    const int net = intensity_;
    intensity_ = 0;
    return net;
}

void Controls::clear()
{
    const std::lock_guard lock(mutex_);
    pressed_.clear();
    intensity_ = 0;
}

}  // namespace runner
