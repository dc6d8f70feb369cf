#include "support/console_capture.hpp"

#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <unistd.h>

namespace {

class Redirect {
public:
    explicit Redirect(int fd) : fd_(fd), saved_(dup(fd)), file_(std::tmpfile())
    {
        // Whatever the test printed before must not land in the capture.
        std::cout.flush();
        std::cerr.flush();
        std::fflush(nullptr);
        if (saved_ < 0 || !file_)
            throw std::runtime_error("cannot redirect the console");
        dup2(fileno(file_), fd_);
    }
    ~Redirect()
    {
        restore();
        std::fclose(file_);
    }
    std::string finish()
    {
        restore();
        std::string text;
        std::rewind(file_);
        char chunk[4096];
        std::size_t n;
        while ((n = std::fread(chunk, 1, sizeof chunk, file_)) > 0)
            text.append(chunk, n);
        return text;
    }

private:
    void restore()
    {
        if (saved_ >= 0) {
            dup2(saved_, fd_);
            ::close(saved_);
            saved_ = -1;
        }
    }
    int fd_;
    int saved_;
    std::FILE* file_;
};

}  // namespace

Console capture_console(const std::function<void()>& run)
{
    Redirect out(STDOUT_FILENO);
    Redirect err(STDERR_FILENO);
    run();
    Console console;
    console.err = err.finish();
    console.out = out.finish();
    return console;
}
