#include "runner/controls.hpp"

#include "link/interrupts.hpp"

namespace runner {

void Controls::press(Press press)
{
    if (press == Press::harder || press == Press::easier) {
        intensity_ += press == Press::harder ? 1 : -1;
        serial_link::nudge();
        return;
    }
    {
        const std::lock_guard lock(mutex_);
        pressed_.push_back(press);
    }
    serial_link::interrupt_waits();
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
    return intensity_.exchange(0);
}

void Controls::clear()
{
    const std::lock_guard lock(mutex_);
    pressed_.clear();
    intensity_.store(0);
}

}  // namespace runner
