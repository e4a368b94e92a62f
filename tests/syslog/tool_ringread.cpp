// Test reader of the log ring: writes the whole 16 KiB segment (header in
// the machine's byte order, then the data area) to stdout as raw bytes.
// "ringread mark" instead sets the writer's semaphore to 1, as a writer
// killed in the middle of an append would have left it. "ringread plant
// TEXT [mark]" makes the ring and its semaphores (mode 0666) as the user it
// runs as, holding the one entry TEXT, with the writer's mark taken when
// asked: a ring another local user planted. "ringread plant-sem" makes
// only the semaphores so.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

int main(int argc, char **argv) {
    const key_t key = 0x414e4547;
    if (argc > 1 && strcmp(argv[1], "plant-sem") == 0) {
        if (semget(key, 2, IPC_CREAT | IPC_EXCL | 0666) < 0) {
            perror("ringread: plant-sem");
            return 1;
        }
        return 0;
    }
    if (argc > 2 && strcmp(argv[1], "plant") == 0) {
        int id = shmget(key, 16384, IPC_CREAT | IPC_EXCL | 0666);
        int sem = semget(key, 2, IPC_CREAT | IPC_EXCL | 0666);
        void *p = id < 0 ? reinterpret_cast<void *>(-1) : shmat(id, nullptr, 0);
        if (sem < 0 || p == reinterpret_cast<void *>(-1)) {
            perror("ringread: plant");
            return 1;
        }
        int32_t *header = static_cast<int32_t *>(p);
        size_t n = strlen(argv[2]) + 1;
        header[0] = 16368;
        header[1] = 0;
        header[2] = int32_t(n);
        memcpy(header + 3, argv[2], n);
        shmdt(p);
        if (argc > 3 && semctl(sem, 1, SETVAL, 1) < 0) {
            perror("ringread: mark");
            return 1;
        }
        return 0;
    }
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
