// bench_cpu_time [-o FILE] COMMAND [ARG...]
//
// Runs COMMAND once, its standard output going to FILE (created or
// truncated) or to /dev/null, and prints on one line the CPU time it took in
// microseconds (user, system), its wall time in microseconds and its peak
// resident set in KiB. The kernel accounts a child's CPU time exactly in
// total, while tools that print it in hundredths of a second cannot tell
// apart runs of 30 ms; the benchmark compares such runs in pairs.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    int first = 1;
    const char* output = "/dev/null";
    if (argc > 2 && std::strcmp(argv[1], "-o") == 0) {
        output = argv[2];
        first = 3;
    }
    if (first >= argc) {
        std::fputs("usage: bench_cpu_time [-o FILE] COMMAND [ARG...]\n", stderr);
        return 2;
    }
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    if (child < 0) return 1;
    if (child == 0) {
        const int fd = ::open(output, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || ::dup2(fd, 1) < 0) _exit(127);
        ::close(fd);
        ::execvp(argv[first], argv + first);
        _exit(127);
    }
    int status = 0;
    struct rusage usage {};
    if (::wait4(child, &status, 0, &usage) != child) return 1;
    const auto wall = std::chrono::steady_clock::now() - start;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "bench_cpu_time: %s failed\n", argv[first]);
        return 1;
    }
    auto micros = [](const timeval& t) { return static_cast<long long>(t.tv_sec) * 1'000'000 + t.tv_usec; };
    std::printf("%lld %lld %lld %ld\n", micros(usage.ru_utime), micros(usage.ru_stime),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(wall).count()),
                usage.ru_maxrss);
    return 0;
}
