// Runs one command and prints "wall_s cpu_s maxrss_kib wakeups exit_code"
// for it; the benchmarks compile it into their temporary directory.
//
//   measure BOUND_S STDERR_PATH COMMAND...
//
// The command's standard input and output are /dev/null and its standard
// error goes to STDERR_PATH (a file, or a terminal such as /dev/tty). See
// bench/playback.sh for why the figures are taken this way.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static pid_t child;
static void on_alarm(int sig) { (void)sig; kill(child, SIGKILL); }

int main(int argc, char **argv)
{
    if (argc < 4)
        return 2;
    int err = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int devnull = open("/dev/null", O_RDWR);
    if (err < 0 || devnull < 0)
        return 2;
    struct timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    child = fork();
    if (child < 0)
        return 2;
    if (child == 0) {
        dup2(devnull, 0);
        dup2(devnull, 1);
        dup2(err, 2);
        execvp(argv[3], argv + 3);
        _exit(127);
    }
    signal(SIGALRM, on_alarm);
    alarm((unsigned)atoi(argv[1]));
    int status = 0;
    struct rusage usage;
    while (wait4(child, &status, 0, &usage) < 0) {
    }
    clock_gettime(CLOCK_MONOTONIC, &end);
    double wall = (double)(end.tv_sec - start.tv_sec) + (double)(end.tv_nsec - start.tv_nsec) / 1e9;
    double cpu = (double)(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + (double)(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    printf("%.6f %.6f %ld %ld %d\n", wall, cpu, usage.ru_maxrss, usage.ru_nvcsw, code);
    return 0;
}
