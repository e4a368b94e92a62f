// Client side of the web-daemon message queue: report sending, command
// reception and the forked poller.
#include "dhcp/client/queue.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "dhcp/daemon.h"

namespace {

// Looked up again before any use while it is not positive (0 is a valid id
// but is simply looked up again).
int ipc_msqid;

// SysV message buffer: the type word, then header and payload.
struct ipc_buffer {
    long mtype;
    u8 text[IPC_MAX_MESSAGE];
};

ipc_buffer rcv_buf;

// The queue is trusted only when root or we made it and own it: another
// local user could otherwise plant one and send release or MAC-clone
// commands, or read the reports.
int queue_lookup() {
    int id = msgget(IPC_QUEUE_KEY, 0);
    if (id < 0) return id;
    struct msqid_ds ds;
    if (msgctl(id, IPC_STAT, &ds) < 0) return -1;
    uid_t me = geteuid();
    if ((ds.msg_perm.uid != 0 && ds.msg_perm.uid != me) ||
        (ds.msg_perm.cuid != 0 && ds.msg_perm.cuid != me)) {
        errno = EACCES;
        return -1;
    }
    return id;
}

int ensure_queue() {
    if (ipc_msqid <= 0) {
        int id = queue_lookup();
        if (id < 0) {
            perror("msgget");
            return id;
        }
        ipc_msqid = id;
    }
    return 0;
}

u32 get_u32(const u8 *p) {
    u32 v;
    memcpy(&v, p, 4);
    return v;
}

// Attempts at queueing one report while the queue is full, and the pause
// between them: the client must still keep its lease when nobody reads.
constexpr int SEND_ATTEMPTS = 10;
constexpr useconds_t SEND_PAUSE_US = 50000;

} // namespace

int wq_ipc_send(int dest_id, int msg_type, const void *payload, int len) {
    int r = ensure_queue();
    if (r < 0) return r;
    static ipc_buffer buf;
    memset(&buf, 0, sizeof buf);
    buf.mtype = dest_id;
    ipc_message_header h = {IPC_MAGIC, IPC_VERSION, u32(dest_id), u32(IPC_ID_DHCPC), u32(msg_type), 0};
    memcpy(buf.text, &h, sizeof h);
    if (len < 0 || len > IPC_MAX_PAYLOAD) {
        puts("httpd_ipc_send:msg too log");
        return -1;
    }
    if (len) memcpy(buf.text + sizeof h, payload, size_t(len));
    bool looked_again = false;
    for (int attempt = 1;; attempt++) {
        if (msgsnd(ipc_msqid, &buf, sizeof h + size_t(len), IPC_NOWAIT) == 0) return 0;
        int err = errno;
        printf("msqid:%d mtype:%d\n", ipc_msqid, int(buf.mtype));
        if (err == EAGAIN && attempt < SEND_ATTEMPTS) {
            usleep(SEND_PAUSE_US);
            continue;
        }
        if ((err == EIDRM || err == EINVAL) && !looked_again) {
            // The web daemon made a new queue: find it and try once more.
            looked_again = true;
            ipc_msqid = 0;
            int q = ensure_queue();
            if (q < 0) return q;
            continue;
        }
        errno = err;
        perror("qorvane:msgsnd");
        return -2;
    }
}

int dhcp_ipc_rcv(int own_id) {
    int r = ensure_queue();
    if (r < 0) return r;
    // Cleared, and MSG_NOERROR: an oversize message is consumed (cut), so it
    // cannot block the queue, and no byte of an earlier one is reused.
    memset(&rcv_buf, 0, sizeof rcv_buf);
    ssize_t n = msgrcv(ipc_msqid, &rcv_buf, sizeof rcv_buf.text, own_id, IPC_NOWAIT | MSG_NOERROR);
    if (n < 0) {
        if (errno == EIDRM || errno == EINVAL) ipc_msqid = 0;
        return -1;
    }
    return dhcp_ipc_command(rcv_buf.text, size_t(n), own_id);
}

int dhcp_ipc_command(const u8 *text, size_t n, int own_id) {
    if (n < sizeof(ipc_message_header) + 1) return -1;
    if (get_u32(text + offsetof(ipc_message_header, dest_id)) != u32(own_id)) {
        puts("IPC:this msg is not for dhcpc");
        return -2;
    }
    if (get_u32(text + offsetof(ipc_message_header, magic)) != IPC_MAGIC) {
        puts("IPC:incorrect magic");
        return -3;
    }
    if (get_u32(text + offsetof(ipc_message_header, version)) != IPC_VERSION) {
        puts("IPC:unsupported version");
        return -4;
    }
    return text[sizeof(ipc_message_header)];
}

void dhcp_ipc_fork(int own_id) {
    pid_t client = getpid();
    fflush(stdout);
    pid_t pid = fork();
    if (pid != 0) return; // the client; a failed fork leaves it without commands
    // The poller must not outlive the client, or it would eat the commands
    // meant for the next one; it never runs the client's exit handlers.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    for (;;) {
        if (getppid() != client) _exit(0);
        int code = dhcp_ipc_rcv(own_id);
        if (code >= 0) ledra_sp_ipc_inform(code);
        fflush(stdout);
        sleep(1);
    }
}
