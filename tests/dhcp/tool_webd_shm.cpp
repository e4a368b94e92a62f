// Stand-in for the router's web management daemon on the DHCP server's
// side: creates the lease table segment (key 0x2f), asks the server for an
// export with SIGUSR1 and reads the 60-byte rows up to the all-zero row.
//
//   webd_shm create [SIZE [UID]]   make the segment (default 16384 bytes);
//                                  UID: hand its ownership to that user
//   webd_shm create-as UID         make it as that user (creator and owner)
//   webd_shm fill BYTE             set every byte of the segment to BYTE
//   webd_shm dump                  print the rows up to the end row
//   webd_shm export PID [MS]       SIGUSR1 to PID, wait until the server
//                                  has written the table (at most MS,
//                                  default 20000), dump
//   webd_shm hex                   the whole segment as hex, one line
//   webd_shm remove                remove the segment
//
// dump prints one line per row: STATE HOSTNAME MAC IP EXPIRES, the host
// name with every byte outside printable ASCII, and the backslash, as \xHH,
// then "end N" with the row count. Integers are read in this machine's
// byte order, as the web daemon on the board does.

#include <arpa/inet.h>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

struct row {
    uint32_t state;
    uint8_t hostname[32];
    uint8_t chaddr[16];
    uint32_t yiaddr;
    uint32_t expires;
};
static_assert(sizeof(row) == 60, "60-byte rows");

static const int KEY = 0x2f;
static const int SIZE = 16384;

static void *attach() {
    int id = shmget(KEY, 0, 0);
    if (id < 0) {
        perror("shmget");
        exit(1);
    }
    void *p = shmat(id, nullptr, 0);
    if (p == (void *)-1) {
        perror("shmat");
        exit(1);
    }
    return p;
}

static int dump() {
    const unsigned char *base = (const unsigned char *)attach();
    static const unsigned char zero[60] = {};
    int n = 0;
    for (int i = 0; (i + 1) * 60 <= SIZE; i++) {
        const unsigned char *p = base + i * 60;
        if (!memcmp(p, zero, 60))
            break;
        row r;
        memcpy(&r, p, sizeof(r));
        printf("%u ", r.state);
        size_t len = strnlen((const char *)r.hostname, sizeof(r.hostname));
        if (len == 0)
            printf("-");
        for (size_t k = 0; k < len; k++) {
            unsigned char c = r.hostname[k];
            if (c < 0x21 || c > 0x7e || c == '\\')
                printf("\\x%02x", c);
            else
                putchar(c);
        }
        struct in_addr a;
        a.s_addr = r.yiaddr;
        printf(" %02x:%02x:%02x:%02x:%02x:%02x %s %u\n", r.chaddr[0], r.chaddr[1], r.chaddr[2],
               r.chaddr[3], r.chaddr[4], r.chaddr[5], inet_ntoa(a), r.expires);
        n++;
    }
    printf("end %d\n", n);
    return 0;
}

// Every export rewrites row 0 (a lease row or the end row), so a marker
// there that the server never writes shows when it has answered the
// signal; a busy server (an ARP probe takes a second) answers late.
static int export_and_dump(pid_t pid, int limit_ms) {
    unsigned char *base = (unsigned char *)attach();
    unsigned char marker[60];
    memset(marker, 0xA5, sizeof(marker));
    memcpy(base, marker, sizeof(marker));
    if (kill(pid, SIGUSR1) != 0) {
        perror("kill");
        return 1;
    }
    int waited = 0;
    while (!memcmp(base, marker, sizeof(marker))) {
        if (waited >= limit_ms) {
            fprintf(stderr, "webd_shm: no export within %d ms\n", limit_ms);
            return 1;
        }
        usleep(5000);
        waited += 5;
    }
    // Then until the rows stand still: the export writes them one by one.
    static unsigned char before[SIZE];
    do {
        memcpy(before, base, SIZE);
        usleep(20000);
    } while (memcmp(before, base, SIZE));
    return dump();
}

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: webd_shm create|fill|dump|export|hex|remove\n");
        return 2;
    }
    const char *cmd = argv[1];
    if (!strcmp(cmd, "create-as") && argc > 2) {
        uid_t uid = (uid_t)atoi(argv[2]);
        if (setgid((gid_t)uid) != 0 || setuid(uid) != 0) {
            perror("setuid");
            return 1;
        }
        if (shmget(KEY, SIZE, IPC_CREAT | 0644) < 0) {
            perror("shmget");
            return 1;
        }
        return 0;
    }
    if (!strcmp(cmd, "create")) {
        int size = argc > 2 ? atoi(argv[2]) : SIZE;
        int id = shmget(KEY, size, IPC_CREAT | 0644);
        if (id < 0) {
            perror("shmget");
            return 1;
        }
        if (argc > 3) {
            struct shmid_ds ds;
            shmctl(id, IPC_STAT, &ds);
            ds.shm_perm.uid = (uid_t)atoi(argv[3]);
            if (shmctl(id, IPC_SET, &ds) != 0) {
                perror("shmctl");
                return 1;
            }
        }
        return 0;
    }
    if (!strcmp(cmd, "fill") && argc > 2) {
        memset(attach(), (int)strtol(argv[2], nullptr, 0), SIZE);
        return 0;
    }
    if (!strcmp(cmd, "dump"))
        return dump();
    if (!strcmp(cmd, "export") && argc > 2)
        return export_and_dump(atoi(argv[2]), argc > 3 ? atoi(argv[3]) : 20000);
    if (!strcmp(cmd, "hex")) {
        const unsigned char *p = (const unsigned char *)attach();
        for (int i = 0; i < SIZE; i++)
            printf("%02x", p[i]);
        printf("\n");
        return 0;
    }
    if (!strcmp(cmd, "remove")) {
        int id = shmget(KEY, 0, 0);
        if (id < 0 || shmctl(id, IPC_RMID, nullptr) != 0) {
            perror("shmctl");
            return 1;
        }
        return 0;
    }
    fprintf(stderr, "webd_shm: bad command %s\n", cmd);
    return 2;
}
