// The writer's side of the shared-memory log ring: one writer (syslogd -C),
// readers that count themselves on semaphore 0 while the writer marks
// itself on semaphore 1.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include "syslog/syslog_common.h"

namespace {

int log_shmid = -1;
int log_semid = -1;
log_ring *log_shared;
log_ring_state log_state;

// Writer lock: no reader and no writer, then take the writer mark. The
// mark is undone by the system if the writer dies holding it.
sembuf SMwdn[3] = {
    {.sem_num = 0, .sem_op = 0, .sem_flg = 0},
    {.sem_num = 1, .sem_op = 0, .sem_flg = 0},
    {.sem_num = 1, .sem_op = 1, .sem_flg = SEM_UNDO},
};
sembuf SMwup[1] = {
    {.sem_num = 1, .sem_op = -1, .sem_flg = IPC_NOWAIT | SEM_UNDO},
};

// Whether this start made the segment: only then does a failed start
// remove it again.
bool log_shm_made;

// A start that fails removes what it made itself (a segment left behind
// would be taken up by the next start, or by a reader, as a ring).
void forget_what_was_made() {
    if (log_shm_made) {
        if (log_shared) shmdt(log_shared);
        log_shared = nullptr;
        shmctl(log_shmid, IPC_RMID, nullptr);
    }
    log_shmid = -1;
    log_semid = -1;
}

[[noreturn]] void ipcsyslog_fail(const char *call) {
    int e = errno;
    forget_what_was_made();
    errno = e;
    qv_perror_msg_and_die("%s", call);
}

[[noreturn]] void ipcsyslog_refuse(const char *fmt) QV_PRINTF(1, 0);
void ipcsyslog_refuse(const char *fmt) {
    forget_what_was_made();
    qv_error_msg_and_die(fmt, unsigned(LOG_RING_KEY));
}

void writer_lock() {
    while (semop(log_semid, SMwdn, 3) < 0) {
        if (errno == EINTR) continue;
        qv_perror_msg_and_die("semop[SMwdn]");
    }
}

void writer_unlock() {
    if (semop(log_semid, SMwup, 1) < 0) qv_perror_msg_and_die("semop[SMwup]");
}

void store_header() {
    log_shared->capacity = log_state.capacity;
    log_shared->head = log_state.head;
    log_shared->tail = log_state.tail;
}

} // namespace

bool log_ring_trusted(uid_t uid, uid_t cuid) {
    uid_t me = geteuid();
    return (uid == 0 || uid == me) && (cuid == 0 || cuid == me);
}

void log_ring_append(log_ring_state *st, char *data, const char *text) {
    const int32_t cap = st->capacity;
    // Entries are at most one line of the writer; never let one cover the
    // whole area.
    size_t len = strnlen(text, size_t(cap) / 2);
    int32_t n = int32_t(len) + 1;
    if (st->tail + n < cap) {
        if (st->tail < st->head && st->tail + n >= st->head) {
            const void *z = memchr(data + st->tail + n, 0, size_t(cap - (st->tail + n)));
            if (z) {
                st->head = int32_t(static_cast<const char *>(z) - data) + 1;
            } else {
                puts("Weird! Can't find the terminator token??? ");
                st->head = 0;
            }
            if (st->head >= cap) {
                // The entry cut off was the first part of a split one: its
                // rest at offset 0 is no whole line either, so the oldest
                // entry is the one behind it.
                const void *rest = memchr(data, 0, size_t(st->tail));
                st->head = rest ? int32_t(static_cast<const char *>(rest) - data) + 1 : 0;
            }
        }
        memcpy(data + st->tail, text, len);
        data[st->tail + int32_t(len)] = '\0';
        st->tail += n;
        return;
    }
    // The entry wraps: its first part ends in the area's last byte, the
    // rest starts at offset 0 and ends at k.
    int32_t k = st->tail + n - cap;
    const void *z = memchr(data + k + 1, 0, size_t(cap - (k + 1)));
    if (!z) {
        puts("Weird! Can't find the terminator token from the beginning??? ");
        st->head = 0;
        st->tail = 0;
        return;
    }
    st->head = int32_t(static_cast<const char *>(z) - data) + 1;
    if (st->head >= cap) st->head = 0;
    size_t first = size_t(cap - st->tail - 1);
    memcpy(data + st->tail, text, first);
    data[cap - 1] = '\0';
    memcpy(data, text + first, len - first);
    data[len - first] = '\0';
    st->tail = k + 1;
}

void ipcsyslog_init() {
    log_shmid = shmget(LOG_RING_KEY, LOG_RING_SIZE, IPC_CREAT | IPC_EXCL | 0600);
    log_shm_made = log_shmid >= 0;
    if (log_shmid < 0 && errno == EEXIST) log_shmid = shmget(LOG_RING_KEY, LOG_RING_SIZE, 0);
    if (log_shmid < 0) qv_perror_msg_and_die("shmget");
    // A segment someone else made could be read or changed behind us.
    shmid_ds sds;
    if (shmctl(log_shmid, IPC_STAT, &sds) < 0) ipcsyslog_fail("shmctl");
    if (!log_ring_trusted(sds.shm_perm.uid, sds.shm_perm.cuid) || sds.shm_segsz != size_t(LOG_RING_SIZE))
        ipcsyslog_refuse("shmget: the segment of key 0x%x is not ours");
    puts("get share memory success.");

    void *addr = shmat(log_shmid, nullptr, 0);
    if (addr == reinterpret_cast<void *>(-1)) ipcsyslog_fail("shmat");
    log_shared = static_cast<log_ring *>(addr);
    printf("atttach share memary succeed. addr:%d.\n", int(reinterpret_cast<intptr_t>(addr)));

    log_semid = semget(LOG_RING_KEY, 2, IPC_CREAT | IPC_EXCL | 0600);
    if (log_semid < 0) {
        if (errno != EEXIST) ipcsyslog_fail("semget");
        log_semid = semget(LOG_RING_KEY, 2, 0);
        if (log_semid < 0) ipcsyslog_fail("semget");
        semid_ds ds;
        semun_arg arg;
        arg.buf = &ds;
        if (semctl(log_semid, 0, IPC_STAT, arg) < 0) ipcsyslog_fail("semctl");
        if (!log_ring_trusted(ds.sem_perm.uid, ds.sem_perm.cuid) || ds.sem_nsems != 2)
            ipcsyslog_refuse("semget: the semaphores of key 0x%x are not ours");
        // A writer killed while it held the ring left its mark behind.
        arg.val = 0;
        if (semctl(log_semid, 1, SETVAL, arg) < 0) ipcsyslog_fail("semctl");
    }

    // Reset under the lock: a reader may already be looking.
    writer_lock();
    log_state.capacity = LOG_RING_CAPACITY;
    log_state.head = 0;
    log_state.tail = 0;
    store_header();
    writer_unlock();
    puts("allocated share memory \r");
}

bool ipcsyslog_attached() { return log_shared != nullptr && log_semid >= 0; }

void circ_message(const char *text) {
    if (!ipcsyslog_attached()) return;
    writer_lock();
    log_ring_append(&log_state, log_shared->data, text);
    store_header();
    writer_unlock();
}

void ipcsyslog_cleanup() {
    puts("Exiting Syslogd!");
    if (log_shmid != -1) {
        if (log_shared) shmdt(log_shared);
        log_shared = nullptr;
        shmctl(log_shmid, IPC_RMID, nullptr);
        log_shmid = -1;
    }
    if (log_semid != -1) {
        semctl(log_semid, 0, IPC_RMID);
        log_semid = -1;
    }
}
