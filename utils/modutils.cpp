// insmod, lsmod and rmmod: load, list and unload kernel modules through
// the Linux 2.6 module calls, which the C library does not wrap.
#include "core/entries.h"
#include "lib/libqv.h"
#include "utils/internal.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

// Arguments become direct system calls, and the kernel's own module list is copied out as text.
// Loading maps the whole file and passes it with one parameter string joined from the remaining
// arguments. Unloading first turns each operand into the kernel's spelling of a module name.
// Loading stops at its first error, while unloading goes on to the next operand and reports
// failure at the end.
extern int optind;

namespace {

const char *insert_failure_reason(int e)
{
    // From init_module, ENOENT means an unresolved symbol and not a missing file, so the usual
    // error text would mislead.
    switch (e) {
    case ENOEXEC: return "Invalid module format";
    case ENOENT: return "Unknown symbol in module";
    case ESRCH: return "Module has wrong symbol version";
    case EINVAL: return "Invalid parameters";
    default: return strerror(e);
    }
}

} // namespace

char *insmod_parameters(char **args)
{
    size_t len = 0;
    char *text = qv_xstrdup("");
    for (; *args; args++) {
        size_t n = strlen(*args);
        // The 4 extra bytes hold two quotes, the blank and the terminator. "a=1" and "b=x y"
        // become a=1 "b=x y" with a blank after each.
        text = static_cast<char *>(xrealloc(text, len + n + 4));
        // A value with a blank must reach the kernel as one parameter.
        bool quote = strchr(*args, ' ') != nullptr;
        len += size_t(sprintf(text + len, quote ? "\"%s\" " : "%s ", *args));
    }
    return text;
}

char *rmmod_module_name(const char *operand)
{
    // "/lib/snd-pcm.ko" gives "snd-pcm.ko", then "snd-pcm", then "snd_pcm", as the kernel spells
    // it. The caller frees the result.
    const char *base = strrchr(operand, '/');
    base = base ? base + 1 : operand;
    char *name = qv_xstrndup(base, strcspn(base, "."));
    for (char *p = name; *p; p++)
        if (*p == '-')
            *p = '_';
    return name;
}

int insmod_main(int argc, char **argv)
{
    if (argc < 2)
        qv_show_usage();
    const char *file = argv[1];
    char *parameters = insmod_parameters(argv + 2);
    int fd = open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        qv_perror_msg_and_die("cannot open module `%s'", file);
    struct stat st;
    void *image = MAP_FAILED;
    // image stays MAP_FAILED if fstat fails or the size is refused, so one test below covers every
    // failure.
    if (fstat(fd, &st) == 0) {
        // A file larger than the address space would be mapped cut short.
        if (uint64_t(st.st_size) > SIZE_MAX)
            errno = EFBIG;
        else
            image = mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
    }
    if (image == MAP_FAILED)
        qv_perror_msg_and_die("cannot mmap `%s'", file);
    long r = syscall(SYS_init_module, image, (unsigned long)st.st_size, parameters);
    if (r == 0)
        return 0;
    // strerror may change errno, so the code is put back before the message is printed.
    int e = errno;
    const char *reason = insert_failure_reason(e);
    errno = e;
    qv_perror_msg_and_die("cannot insert `%s': %s (%li)", file, reason, r);
}

int lsmod_main(int, char **)
{
    qv_printf("Module                  Size  Used by\n");
    return qv_xprint_file_by_name("/proc/modules") == 0 ? 0 : 1;
}

int rmmod_main(int argc, char **argv)
{
    constexpr char rmmod_opts[] = "a";
    u32 opt = qv_getopt_ulflags(argc, argv, rmmod_opts);
    const unsigned flags = O_NONBLOCK | O_EXCL;
    if (opt & qv_opt_bit(rmmod_opts, 'a')) {
        // A null name can be answered with EFAULT, which is not counted as a failure here.
        if (syscall(SYS_delete_module, nullptr, flags) != 0 && errno != EFAULT)
            qv_perror_msg_and_die("rmmod");
        return 0;
    }
    if (optind >= argc)
        qv_show_usage();
    int status = 0;
    for (int i = optind; i < argc; i++) {
        char *name = rmmod_module_name(argv[i]);
        if (syscall(SYS_delete_module, name, flags) != 0) {
            qv_perror_msg("%s", argv[i]);
            status = 1;
        }
        free(name);
    }
    return status;
}
