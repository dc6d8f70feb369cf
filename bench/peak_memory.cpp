// peak-memory FILE PROGRAM [ARGUMENT...]: runs PROGRAM and writes its peak
// resident memory, in kilobytes, to FILE; exits as PROGRAM did. A program
// started straight from a large benchmark would report the benchmark's own
// peak (Linux carries it over exec), so the benchmark starts this small one,
// whose fork begins the program's count afresh.

#include <cstdio>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char* argv[])
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: peak-memory FILE PROGRAM [ARGUMENT...]\n");
        return 2;
    }
    const pid_t child = fork();
    if (child == 0) {
        execvp(argv[2], argv + 2);
        std::perror(argv[2]);
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (child < 0 || wait4(child, &status, 0, &usage) != child) {
        std::perror("peak-memory");
        return 1;
    }
    if (std::FILE* out = std::fopen(argv[1], "w")) {
        std::fprintf(out, "%ld\n", usage.ru_maxrss);
        std::fclose(out);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
