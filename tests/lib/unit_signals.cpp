// Setting signal actions: every listed signal gets the action, the old
// ones come back in order.
#include <cerrno>
#include <csignal>
#include <gtest/gtest.h>

#include "lib/signals.h"

namespace {

void on_signal(int) {}

TEST(SignalActions, SetAndRestoreSeveral)
{
    qv_set_signals({SIGUSR1}, SIG_IGN);
    qv_set_signals({SIGUSR2}, SIG_DFL);
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGHUP);
    struct sigaction old[2];
    qv_set_signals({SIGUSR1, SIGUSR2}, on_signal, SA_RESTART, old, &block);
    for (int sig : {SIGUSR1, SIGUSR2}) {
        struct sigaction now;
        sigaction(sig, nullptr, &now);
        EXPECT_EQ(now.sa_handler, on_signal);
        EXPECT_TRUE(now.sa_flags & SA_RESTART);
        EXPECT_TRUE(sigismember(&now.sa_mask, SIGHUP));
    }
    EXPECT_EQ(old[0].sa_handler, SIG_IGN);
    EXPECT_EQ(old[1].sa_handler, SIG_DFL);

    qv_restore_signals({SIGUSR1, SIGUSR2}, old);
    struct sigaction now;
    sigaction(SIGUSR1, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_IGN);
    sigaction(SIGUSR2, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL);

    // Without flags nothing restarts: a signal must end a blocking wait.
    qv_set_signals({SIGUSR1}, on_signal);
    sigaction(SIGUSR1, nullptr, &now);
    EXPECT_FALSE(now.sa_flags & SA_RESTART);
    EXPECT_FALSE(sigismember(&now.sa_mask, SIGHUP));
    qv_set_signals({SIGUSR1}, SIG_DFL);
}

TEST(SignalActions, ASignalThatCannotBeSetIsReported)
{
    // The shell's trap on KILL: the caller must learn that nothing was set
    // rather than read an old action that was never stored.
    qv_set_signals({SIGUSR1}, SIG_DFL);
    struct sigaction old[2];
    old[0].sa_handler = on_signal;
    errno = 0;
    EXPECT_EQ(qv_set_signals({SIGKILL, SIGUSR1}, SIG_IGN, 0, old), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(old[0].sa_handler, on_signal);
    EXPECT_EQ(old[1].sa_handler, SIG_DFL);
    struct sigaction now;
    sigaction(SIGUSR1, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_IGN);
    EXPECT_EQ(qv_set_signals({SIGUSR1}, SIG_DFL), 0);
}

} // namespace
