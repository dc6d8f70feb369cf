#pragma once

// Standard output watched for a reader that went away (`tovrane-ctl program
// | head -1`), as the port is watched: a run must end when its reader
// closes the pipe, not at its next line, which may come a step later, after
// frames that nobody asked for. A pipe or a socket only: a terminal that goes
// away sends SIGHUP, and a file has no reader.

#include <thread>

namespace ctl {

class OutputWatch {
public:
    // `closed` is called once, on the watch's own thread, when the reader has gone.
    explicit OutputWatch(void (*closed)() noexcept);
    ~OutputWatch();
    OutputWatch(const OutputWatch&) = delete;
    OutputWatch& operator=(const OutputWatch&) = delete;

private:
    int wake_[2] = {-1, -1};  // written to end the watch
    std::thread thread_;
};

}  // namespace ctl
