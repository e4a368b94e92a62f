// Password hashing for builds whose C library comes without libcrypt (the
// static cross build): a stand-in behind the same call that produces no
// hash at all, so every password check fails closed. Builds that link
// libcrypt compile nothing here.
#if QV_HAVE_LIBCRYPT == 0

#include <cerrno>
#include <unistd.h>

char *crypt(const char *, const char *) noexcept {
    errno = ENOSYS;
    return nullptr;
}

#endif
