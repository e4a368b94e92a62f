// logread: prints the shared-memory log ring once, or follows it.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include "core/entries.h"
#include "syslog/syslog_common.h"

namespace {

int logread_shmid = -1;
int logread_semid = -1;
const log_ring *logread_ring;
volatile sig_atomic_t logread_interrupted;

// Reader lock: no writer, then count this reader (undone by the system if
// the reader dies holding it).
sembuf SMrdn[2] = {
    {.sem_num = 1, .sem_op = 0, .sem_flg = 0},
    {.sem_num = 0, .sem_op = 1, .sem_flg = SEM_UNDO},
};
sembuf SMrup[1] = {
    {.sem_num = 0, .sem_op = -1, .sem_flg = IPC_NOWAIT | SEM_UNDO},
};

constexpr char not_syslogds[] = "the circular buffer of key 0x414e4547 is not syslogd's";

// Seconds to wait for the writer's mark to go.
constexpr int LOGREAD_WRITER_WAIT = 5;

// A private copy of the ring, taken under the lock and printed after it:
// a slow reader never holds up the writer.
char logread_copy[LOG_RING_CAPACITY];

void detach() {
    if (logread_shmid != -1 && logread_ring) shmdt(logread_ring);
    logread_ring = nullptr;
}

[[noreturn]] void logread_fail(const char *text, bool with_errno = false) {
    if (with_errno)
        qv_perror_msg("%s", text);
    else
        qv_error_msg("%s", text);
    detach();
    exit(1);
}

// The interrupt only asks; the loop notices it at the next step (any
// blocking call returns with EINTR), detaches and ends with status 0.
void logread_on_interrupt(int) {
    qv_set_signals({SIGINT}, SIG_IGN);
    logread_interrupted = 1;
}

} // namespace

// Whether pos is still the start of an entry held in the ring, walking
// from head; a follower that the writer has lapped or reset is not.
bool logread_at_entry(const char *data, int32_t cap, int32_t head, int32_t tail, int32_t pos) {
    int32_t p = head;
    int32_t walked = 0;
    bool second_part = false;
    while (walked < cap) {
        // The part at offset 0 behind a wrap is the rest of an entry, not
        // the start of one.
        if (p == pos && !second_part) return true;
        if (p == tail) return false;
        int32_t len = int32_t(strnlen(data + p, size_t(cap - p)));
        walked += len + 1;
        p += len + 1;
        second_part = p >= cap;
        if (second_part) p = 0;
    }
    return false;
}

int32_t logread_print(const char *data, int32_t cap, int32_t tail, int32_t pos, FILE *out) {
    // Each entry brings its own newline; a split entry prints as its two
    // parts in turn. The walk never covers more than the area once.
    int32_t walked = 0;
    while (pos != tail && walked < cap && !logread_interrupted) {
        size_t len = strnlen(data + pos, size_t(cap - pos));
        fwrite(data + pos, 1, len, out);
        walked += int32_t(len) + 1;
        pos += int32_t(len) + 1;
        if (pos >= cap) pos = 0;
    }
    return walked >= cap ? tail : pos;
}

int logread_main(int argc, char **argv) {
    bool follow = false;
    if (argc == 2 && strcmp(argv[1], "-f") == 0)
        follow = true;
    else if (argc != 1)
        qv_show_usage();

    qv_set_signals({SIGINT}, logread_on_interrupt);

    logread_shmid = shmget(LOG_RING_KEY, 0, 0);
    if (logread_shmid < 0) logread_fail("Can't find circular buffer");
    shmid_ds sds;
    if (shmctl(logread_shmid, IPC_STAT, &sds) < 0 || sds.shm_segsz < size_t(LOG_RING_SIZE))
        logread_fail("Can't get access to circular buffer from syslogd");
    // A ring another user planted would print their bytes raw on our
    // terminal, and a writer mark of theirs would keep us waiting.
    if (!log_ring_trusted(sds.shm_perm.uid, sds.shm_perm.cuid)) logread_fail(not_syslogds);
    void *addr = shmat(logread_shmid, nullptr, SHM_RDONLY);
    if (addr == reinterpret_cast<void *>(-1)) logread_fail("Can't get access to circular buffer from syslogd");
    logread_ring = static_cast<const log_ring *>(addr);
    logread_semid = semget(LOG_RING_KEY, 0, 0);
    if (logread_semid < 0) logread_fail("Can't get access to semaphone(s) for circular buffer from syslogd");
    semid_ds ds;
    semun_arg arg;
    arg.buf = &ds;
    if (semctl(logread_semid, 0, IPC_STAT, arg) < 0)
        logread_fail("Can't get access to semaphone(s) for circular buffer from syslogd");
    if (!log_ring_trusted(ds.sem_perm.uid, ds.sem_perm.cuid)) logread_fail(not_syslogds);

    bool started = false;
    int32_t pos = 0;
    while (!logread_interrupted) {
        // The writer holds the ring only for one append: a mark that stays
        // is one left by a writer that died in an append.
        timespec limit = {LOGREAD_WRITER_WAIT, 0};
        if (semtimedop(logread_semid, SMrdn, 2, &limit) < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) logread_fail("semop[SMrdn]: the writer holds the circular buffer too long");
            logread_fail("semop[SMrdn]", true);
        }
        int32_t cap = logread_ring->capacity;
        int32_t head = logread_ring->head;
        int32_t tail = logread_ring->tail;
        bool sane = cap == LOG_RING_CAPACITY && head >= 0 && head < cap && tail >= 0 && tail < cap;
        if (sane) memcpy(logread_copy, logread_ring->data, size_t(cap));
        if (semop(logread_semid, SMrup, 1) < 0) logread_fail("semop[SMrup]", true);
        if (!sane) logread_fail("Invalid circular buffer header");

        if (!started) {
            pos = follow ? tail : head;
            started = true;
        } else if (!logread_at_entry(logread_copy, cap, head, tail, pos)) {
            pos = head;
        }
        if (head == tail || pos == tail) {
            if (!follow) {
                puts("<empty syslog>");
                break;
            }
            sleep(1);
            continue;
        }
        pos = logread_print(logread_copy, cap, tail, pos, stdout);
        fflush(stdout);
        if (!follow) break;
    }
    detach();
    fflush(stdout);
    return 0;
}
