/* Wall time of starting and reaping programs, measured side by side:
 *   spawntime RUNS WARMUP CMD1 [ARGS] -- CMD2 [ARGS] -- ...
 * Each round runs every command once, the order rotating from round to
 * round, so drift of the machine falls on all commands alike. Prints one
 * line per command, in microseconds: the median wall time, its quartiles,
 * the median processor time of the child (user and system, which a
 * busy machine disturbs less than the wall time) and its median count of
 * page faults (minor and major). The children's standard output goes to
 * /dev/null. */
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

extern char **environ;

static double now_us(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

static int cmp(const void *a, const void *b)
{
    double x = *(const double *)a, y = *(const double *)b;
    return x < y ? -1 : x > y;
}

static posix_spawn_file_actions_t quiet;

static double run_once(char **argv, double *cpu, double *faults)
{
    pid_t pid;
    double t0 = now_us();
    if (posix_spawn(&pid, argv[0], &quiet, NULL, argv, environ) != 0) {
        perror(argv[0]);
        exit(1);
    }
    int st;
    struct rusage ru;
    wait4(pid, &st, 0, &ru);
    double t = now_us() - t0;
    *cpu = (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e6 + ru.ru_utime.tv_usec + ru.ru_stime.tv_usec;
    *faults = (double)(ru.ru_minflt + ru.ru_majflt);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
        fprintf(stderr, "%s: did not exit 0\n", argv[0]);
        exit(1);
    }
    return t;
}

int main(int argc, char **argv)
{
    if (argc < 4)
        return 2;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    int runs = atoi(argv[1]), warmup = atoi(argv[2]);
    char **cmds[64];
    int n = 0;
    cmds[n++] = argv + 3;
    for (int i = 3; i < argc && n < 64; i++)
        if (strcmp(argv[i], "--") == 0) {
            argv[i] = NULL;
            cmds[n++] = argv + i + 1;
        }
    double *t = malloc(sizeof(double) * (size_t)(runs * n));
    double *cpu = malloc(sizeof(double) * (size_t)(runs * n));
    double *flt = malloc(sizeof(double) * (size_t)(runs * n));
    for (int r = -warmup; r < runs; r++)
        for (int k = 0; k < n; k++) {
            int c = (k + (r < 0 ? 0 : r)) % n;
            double us, cus, f;
            us = run_once(cmds[c], &cus, &f);
            if (r >= 0) {
                t[c * runs + r] = us;
                cpu[c * runs + r] = cus;
                flt[c * runs + r] = f;
            }
        }
    for (int c = 0; c < n; c++) {
        double *s = t + c * runs, *u = cpu + c * runs, *f = flt + c * runs;
        qsort(s, (size_t)runs, sizeof(double), cmp);
        qsort(u, (size_t)runs, sizeof(double), cmp);
        qsort(f, (size_t)runs, sizeof(double), cmp);
        printf("%.1f %.1f %.1f %.1f %.0f\n", s[runs / 2], s[runs / 4], s[runs * 3 / 4], u[runs / 2],
               f[runs / 2]);
    }
    return 0;
}
