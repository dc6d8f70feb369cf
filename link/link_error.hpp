#pragma once

#include <stdexcept>

namespace serial_link {

class LinkError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A wait or a read that interrupt_waits cut short.
class Interrupted : public LinkError {
public:
    using LinkError::LinkError;
};

}  // namespace serial_link
