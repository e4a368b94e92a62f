// Stand-in for the router's web management daemon on the DHCP client's
// message queue (key 0x3f): creates the queue, prints every report for
// id 1 decoded, and obeys one command per line on standard input:
//   cmd CODE                      a well-formed command for id 6
//   raw MTYPE MAGIC VER DEST CODE SIZE
//                                 a crafted message of SIZE bytes after
//                                 the type word (numbers in C notation)
//   fill / drain                  fill the queue with filler messages /
//                                 remove them again
//   count                         messages waiting in the queue
//   rmq / mkq                     remove / create the queue
//   owner UID                     give the queue to another owner
//   apply IFNAME                  put the last lease (address, mask,
//                                 default route) on the interface
//   quit
// Every output line is flushed at once.
//
//   webd_queue --serve IFNAME FILE
// is the daemon of a router image instead: it makes the queue, detaches,
// appends every report to FILE and puts each new or renewed lease on
// IFNAME, as the web daemon does with the WAN lease.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int KEY = 0x3f;
constexpr uint32_t MAGIC = 0xBABEFACE;
constexpr long FILLER_TYPE = 99;

struct msgbuf_big {
    long mtype;
    uint8_t text[8192];
};

msgbuf_big buf;
int qid = -1;
uint32_t lease_ip, lease_mask, lease_router;

uint32_t u32_at(const uint8_t *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

const char *ip(uint32_t a, char *out) {
    in_addr x;
    x.s_addr = a;
    return inet_ntop(AF_INET, &x, out, INET_ADDRSTRLEN);
}

void make_queue() {
    qid = msgget(KEY, IPC_CREAT | 0600);
    if (qid < 0) {
        perror("webd_queue: msgget");
        exit(1);
    }
}

// Prints one report; whether it brought a lease (status 0).
bool print_report(const uint8_t *t, ssize_t n) {
    if (n < 24) {
        printf("short message %zd\n", n);
        return false;
    }
    printf("report magic=%x version=%x dest=%u src=%u type=%u reserved=%u len=%zd", u32_at(t),
           u32_at(t + 4), u32_at(t + 8), u32_at(t + 12), u32_at(t + 16), u32_at(t + 20), n - 24);
    const uint8_t *p = t + 24;
    ssize_t len = n - 24;
    if (len < 28) {
        printf(" short\n");
        return false;
    }
    char a[5][INET_ADDRSTRLEN];
    bool zero = p[1] == 0 && p[2] == 0 && p[3] == 0;
    uint32_t count = u32_at(p + 24);
    printf(" status=%u ip=%s mask=%s router=%s dns1=%s dns2=%s routes=%u%s\n", p[0], ip(u32_at(p + 4), a[0]),
           ip(u32_at(p + 8), a[1]), ip(u32_at(p + 12), a[2]), ip(u32_at(p + 16), a[3]),
           ip(u32_at(p + 20), a[4]), count, zero ? "" : " reserved-not-zero");
    for (uint32_t i = 0; i < count && 28 + 32 * (ssize_t(i) + 1) <= len; i++) {
        const uint8_t *r = p + 28 + 32 * i;
        bool rz = true;
        for (int k = 16; k < 32; k++) rz = rz && r[k] == 0;
        printf("route %s/%s via %s flag=%u%s\n", ip(u32_at(r), a[0]), ip(u32_at(r + 4), a[1]),
               ip(u32_at(r + 8), a[2]), u32_at(r + 12), rz ? "" : " reserved-not-zero");
    }
    if (p[0] != 0) return false;
    lease_ip = u32_at(p + 4);
    lease_mask = u32_at(p + 8);
    lease_router = u32_at(p + 12);
    return true;
}

void poll_reports() {
    if (qid < 0) return;
    for (;;) {
        ssize_t n = msgrcv(qid, &buf, sizeof buf.text, 1, IPC_NOWAIT | MSG_NOERROR);
        if (n < 0) return;
        print_report(buf.text, n);
    }
}

int send_message(long mtype, uint32_t magic, uint32_t version, uint32_t dest, int code, size_t size) {
    memset(&buf, 0, sizeof buf);
    buf.mtype = mtype;
    uint32_t h[6] = {magic, version, dest, 1, 0, 0};
    memcpy(buf.text, h, sizeof h);
    buf.text[24] = uint8_t(code);
    if (size > sizeof buf.text) size = sizeof buf.text;
    return msgsnd(qid, &buf, size, IPC_NOWAIT);
}

bool set_addr(int fd, const char *ifname, unsigned long req, uint32_t addr) {
    ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    memcpy(ifr.ifr_name, ifname, strnlen(ifname, IFNAMSIZ - 1));
    sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = addr;
    memcpy(&ifr.ifr_addr, &sin, sizeof sin);
    return ioctl(fd, req, &ifr) == 0;
}

void apply(const char *ifname) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    bool ok = fd >= 0 && set_addr(fd, ifname, SIOCSIFADDR, lease_ip) &&
              set_addr(fd, ifname, SIOCSIFNETMASK, lease_mask);
    if (ok && lease_router) {
        rtentry rt;
        memset(&rt, 0, sizeof rt);
        sockaddr_in sin;
        memset(&sin, 0, sizeof sin);
        sin.sin_family = AF_INET;
        memcpy(&rt.rt_dst, &sin, sizeof sin);
        memcpy(&rt.rt_genmask, &sin, sizeof sin);
        sin.sin_addr.s_addr = lease_router;
        memcpy(&rt.rt_gateway, &sin, sizeof sin);
        rt.rt_flags = RTF_UP | RTF_GATEWAY;
        rt.rt_dev = const_cast<char *>(ifname);
        ok = ioctl(fd, SIOCADDRT, &rt) == 0 || errno == EEXIST;
    }
    if (fd >= 0) close(fd);
    if (ok)
        puts("applied");
    else
        printf("apply failed: %s\n", strerror(errno));
}

void command(char *line) {
    char word[32] = "";
    sscanf(line, "%31s", word);
    if (!strcmp(word, "cmd")) {
        int code = int(strtol(line + 3, nullptr, 0));
        int r = send_message(6, MAGIC, 0x10, 6, code, 25);
        printf(r == 0 ? "sent %d\n" : "send failed %d\n", code);
    } else if (!strcmp(word, "raw")) {
        unsigned long v[6] = {0, 0, 0, 0, 0, 0};
        char *p = line + 3;
        for (unsigned long &x : v) x = strtoul(p, &p, 0);
        int r = send_message(long(v[0]), uint32_t(v[1]), uint32_t(v[2]), uint32_t(v[3]), int(v[4]), v[5]);
        printf(r == 0 ? "sent raw\n" : "send failed raw\n");
    } else if (!strcmp(word, "fill")) {
        int n = 0;
        while (send_message(FILLER_TYPE, 0, 0, 0, 0, 1000) == 0) n++;
        while (send_message(FILLER_TYPE, 0, 0, 0, 0, 1) == 0) n++;
        printf("filled %d\n", n);
    } else if (!strcmp(word, "drain")) {
        int n = 0;
        while (msgrcv(qid, &buf, sizeof buf.text, FILLER_TYPE, IPC_NOWAIT | MSG_NOERROR) >= 0) n++;
        printf("drained %d\n", n);
    } else if (!strcmp(word, "count")) {
        msqid_ds ds;
        if (msgctl(qid, IPC_STAT, &ds) == 0)
            printf("queued %lu\n", (unsigned long)ds.msg_qnum);
        else
            puts("queued ?");
    } else if (!strcmp(word, "rmq")) {
        msgctl(qid, IPC_RMID, nullptr);
        qid = -1;
        puts("removed");
    } else if (!strcmp(word, "mkq")) {
        make_queue();
        puts("created");
    } else if (!strcmp(word, "owner")) {
        msqid_ds ds;
        msgctl(qid, IPC_STAT, &ds);
        ds.msg_perm.uid = uid_t(strtoul(line + 5, nullptr, 0));
        printf(msgctl(qid, IPC_SET, &ds) == 0 ? "owner set\n" : "owner failed\n");
    } else if (!strcmp(word, "apply")) {
        char ifname[IFNAMSIZ] = "";
        sscanf(line + 5, "%15s", ifname);
        apply(ifname);
    } else if (!strcmp(word, "quit")) {
        poll_reports();
        exit(0);
    } else if (word[0]) {
        printf("unknown command %s\n", word);
    }
}

int serve(const char *ifname, const char *path) {
    make_queue();
    if (!freopen(path, "a", stdout)) {
        perror(path);
        return 1;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (daemon(0, 1) != 0) {
        perror("daemon");
        return 1;
    }
    for (;;) {
        ssize_t n = msgrcv(qid, &buf, sizeof buf.text, 1, MSG_NOERROR);
        if (n < 0) {
            if (errno == EINTR) continue;
            perror("webd_queue: msgrcv");
            return 1;
        }
        if (print_report(buf.text, n)) apply(ifname);
    }
}

} // namespace

int main(int argc, char **argv) {
    if (argc == 4 && !strcmp(argv[1], "--serve")) return serve(argv[2], argv[3]);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (!(argc > 1 && !strcmp(argv[1], "--no-queue"))) make_queue();
    puts("ready");
    char line[256];
    size_t have = 0;
    for (;;) {
        poll_reports();
        pollfd pfd = {0, POLLIN, 0};
        if (poll(&pfd, 1, 20) <= 0) continue;
        ssize_t n = read(0, line + have, sizeof line - 1 - have);
        if (n <= 0) {
            poll_reports();
            return 0;
        }
        have += size_t(n);
        line[have] = 0;
        char *nl;
        while ((nl = strchr(line, '\n'))) {
            *nl = 0;
            command(line);
            size_t used = size_t(nl - line) + 1;
            memmove(line, nl + 1, have - used + 1);
            have -= used;
        }
        if (have == sizeof line - 1) have = 0;
    }
}
