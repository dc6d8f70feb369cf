#pragma once

#include <stdexcept>

namespace serial_link {

class LinkError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A wait or a read that interrupt_waits cut short. No failure: a handler of
// std::exception never takes it for one, and whoever interrupted knows why.
class Interrupted {
public:
    explicit Interrupted(const char* what = "interrupted") noexcept : what_(what) {}
    const char* what() const noexcept { return what_; }

private:
    const char* what_;
};

}  // namespace serial_link
