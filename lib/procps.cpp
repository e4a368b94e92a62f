// The /proc process scan and user-id names.
#include "lib/procps.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/alloc.h"
#include "lib/io.h"
#include "lib/messages.h"
#include "lib/streams.h"

char *my_getug(char *buf, char *name, long id, int size, char letter)
{
    if (size > 0) {
        if (name) {
            safe_strncpy(buf, name, size_t(size));
            return buf;
        }
        snprintf(buf, size_t(size), "%ld", id);
        return nullptr;
    }
    if (size < 0 && name == nullptr)
        qv_error_msg_and_die("unknown %cid %ld", letter, id);
    return name;
}

char *my_getpwuid(char *buf, long uid, int size)
{
    struct passwd *pw = getpwuid(uid_t(uid));
    return my_getug(buf, pw ? pw->pw_name : nullptr, uid, size, 'u');
}

// Reads at most size-1 bytes of a small /proc file; -1 when it cannot be
// opened.
static ssize_t read_proc_file(const char *path, char *buf, size_t size)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    ssize_t n = qv_full_read(fd, buf, size - 1);
    close(fd);
    if (n < 0)
        n = 0;
    buf[n] = '\0';
    return n;
}

process_record *procps_scan(int save_user_arg0)
{
    static DIR *dir;
    static process_record ret;

    if (dir == nullptr) {
        dir = opendir("/proc");
        if (dir == nullptr)
            qv_error_msg_and_die("Can't open /proc");
    }
    for (;;) {
        struct dirent *e = readdir(dir);
        if (e == nullptr) {
            closedir(dir);
            dir = nullptr;
            return nullptr;
        }
        if (!isdigit(static_cast<unsigned char>(e->d_name[0])))
            continue;

        process_record rec;
        memset(&rec, 0, sizeof(rec));
        rec.pid = atoi(e->d_name);

        char path[64];
        struct stat st;
        snprintf(path, sizeof(path), "/proc/%d", rec.pid);
        if (stat(path, &st) != 0)
            continue;
        // A name is cut to 8 characters, as ps shows it; a numeric id is
        // written whole (cut, it would name another user).
        struct passwd *pw = getpwuid(st.st_uid);
        if (pw)
            safe_strncpy(rec.user, pw->pw_name, 9);
        else
            snprintf(rec.user, sizeof(rec.user), "%u", unsigned(st.st_uid));

        char line[1024];
        snprintf(path, sizeof(path), "/proc/%d/stat", rec.pid);
        ssize_t line_len = read_proc_file(path, line, sizeof(line));
        if (line_len <= 0)
            continue;
        // The file is one record ended by a newline. The name in it is the
        // process's own choice and may hold a newline itself: cutting at
        // the first one would hide the process from the scan.
        if (line[line_len - 1] == '\n')
            line[line_len - 1] = '\0';
        char *close_paren = strrchr(line, ')');
        if (close_paren == nullptr || close_paren[1] != ' ')
            continue;
        *close_paren = '\0';
        char *open_paren = strchr(line, '(');
        if (open_paren == nullptr)
            continue;
        safe_strncpy(rec.short_cmd, open_paren + 1, sizeof(rec.short_cmd));
        // The name is chosen by the process itself: no terminal controls.
        for (char *p = rec.short_cmd; *p; p++)
            if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7f)
                *p = ' ';

        char state;
        long nice_value, rss_pages;
        int n = sscanf(close_paren + 2,
                       "%c %d %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %ld %*s "
                       "%*s %*s %*s %ld",
                       &state, &rec.ppid, &nice_value, &rss_pages);
        if (n != 4)
            continue;
        rec.state[0] = state;
        rec.state[1] = (rss_pages == 0 && state != 'Z') ? 'W' : ' ';
        rec.state[2] = nice_value < 0 ? '<' : nice_value > 0 ? 'N' : ' ';
        rec.state[3] = '\0';
        // Pages to KiB without overflowing a 32-bit long on large sizes.
        unsigned long page = static_cast<unsigned long>(sysconf(_SC_PAGESIZE));
        unsigned long pages = rss_pages > 0 ? static_cast<unsigned long>(rss_pages) : 0;
        rec.rss = page >= 1024 ? pages * (page / 1024) : pages * page / 1024;

        if (save_user_arg0) {
            char cmd[1024];
            snprintf(path, sizeof(path), "/proc/%d/cmdline", rec.pid);
            ssize_t len = read_proc_file(path, cmd, sizeof(cmd));
            if (len < 0)
                continue;
            if (len > 0 && cmd[len - 1] == '\n')
                cmd[--len] = '\0';
            // Control bytes and DEL would let a process write terminal
            // escapes into another user's listing.
            for (ssize_t i = 0; i < len; i++)
                if (static_cast<unsigned char>(cmd[i]) < 0x20 || cmd[i] == 0x7f)
                    cmd[i] = ' ';
            if (len > 0)
                rec.cmd = qv_xstrdup(cmd);
        }
        ret = rec;
        return &ret;
    }
}

long *find_pid_by_name(const char *name)
{
    long *list = static_cast<long *>(xmalloc(sizeof(long)));
    int n = 0;
    process_record *p;
    while ((p = procps_scan(0)) != nullptr) {
        if (strncmp(p->short_cmd, name, 15) == 0) {
            list = static_cast<long *>(xrealloc(list, sizeof(long) * size_t(n + 2)));
            list[n++] = p->pid;
        }
    }
    if (n == 0)
        list[n++] = -1;
    else
        list[n] = 0;
    return list;
}
