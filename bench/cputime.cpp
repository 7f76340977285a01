// Runs a command as its child and writes what the child used to a file:
//
//   cputime OUT PROGRAM [ARG...]
//
// OUT gets one line, "COMM STATUS USER_MS SYS_MS WALL_MS": the name the
// kernel gives the child when it has ended (so a caller can check that the
// figures are the program's, not a shell's), its exit status, the user and
// system CPU time the kernel accounted to it, and the wall time from before
// the start to after it was reaped. The child is left a zombie until its
// name is read, and the CPU time comes from wait4() when it is reaped:
// nothing is sampled, so nothing it spends at the very end is missed.
// Exits with the child's status.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace {

double milliseconds(const timeval &t) { return double(t.tv_sec) * 1e3 + double(t.tv_usec) / 1e3; }

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: cputime OUT PROGRAM [ARG...]\n");
        return 2;
    }
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child < 0) {
        std::perror("cputime: fork");
        return 2;
    }
    if (child == 0) {
        execvp(argv[2], argv + 2);
        std::fprintf(stderr, "cputime: %s: %s\n", argv[2], std::strerror(errno));
        _exit(127);
    }

    // Ended but not reaped: its name can still be read.
    siginfo_t info{};
    while (waitid(P_PID, id_t(child), &info, WEXITED | WNOWAIT) < 0) {
        if (errno != EINTR) {
            std::perror("cputime: waitid");
            return 2;
        }
    }
    std::string comm;
    std::ifstream(std::string("/proc/") + std::to_string(child) + "/comm") >> comm;

    int status = 0;
    rusage usage{};
    while (wait4(child, &status, 0, &usage) < 0) {
        if (errno != EINTR) {
            std::perror("cputime: wait4");
            return 2;
        }
    }
    const auto end = std::chrono::steady_clock::now();
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);

    std::FILE *out = std::fopen(argv[1], "w");
    if (!out) {
        std::perror("cputime: OUT");
        return 2;
    }
    std::fprintf(out, "%s %d %.3f %.3f %.3f\n", comm.empty() ? "?" : comm.c_str(), code, milliseconds(usage.ru_utime),
                 milliseconds(usage.ru_stime), std::chrono::duration<double, std::milli>(end - start).count());
    std::fclose(out);
    return code;
}
