// Test reader of the log ring: writes the whole 16 KiB segment (header in
// the machine's byte order, then the data area) to stdout as raw bytes.
// "ringread mark" instead sets the writer's semaphore to 1, as a writer
// killed in the middle of an append would have left it.
#include <cstdio>
#include <cstring>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

int main(int argc, char **argv) {
    const key_t key = 0x414e4547;
    if (argc > 1 && strcmp(argv[1], "mark") == 0) {
        int sem = semget(key, 2, 0);
        if (sem < 0 || semctl(sem, 1, SETVAL, 1) < 0) {
            perror("ringread: semaphores");
            return 1;
        }
        return 0;
    }
    int id = shmget(key, 0, 0);
    if (id < 0) {
        perror("ringread: shmget");
        return 1;
    }
    void *p = shmat(id, nullptr, SHM_RDONLY);
    if (p == reinterpret_cast<void *>(-1)) {
        perror("ringread: shmat");
        return 1;
    }
    size_t n = fwrite(p, 1, 16384, stdout);
    shmdt(p);
    return n == 16384 && fflush(stdout) == 0 ? 0 : 1;
}
