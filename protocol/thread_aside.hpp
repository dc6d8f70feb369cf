#pragma once

// A thread for slow work beside the one that runs the machine: writing the
// console, syncing the disk. It starts with every signal blocked, so the
// signals that end a run land on the thread that runs it, as they did before
// there were others, and never cut this thread's work short.

#include <thread>
#include <utility>

#ifndef _WIN32
#include <csignal>
#include <pthread.h>
#endif

namespace protocol {

template <class Work>
std::thread thread_aside(Work&& work)
{
#ifndef _WIN32
    sigset_t all, kept;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &kept);
#endif
    std::thread started(std::forward<Work>(work));
#ifndef _WIN32
    pthread_sigmask(SIG_SETMASK, &kept, nullptr);
#endif
    return started;
}

}  // namespace protocol
