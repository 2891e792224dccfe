#include "process/signal_sender.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>

namespace {

// A child of this test that starts a grandchild (named with blanks and parentheses, as a
// driver's helper may name itself); the grandchild sends `signal` to this test, then both wait
// until the test closes the pipe, so their /proc entries stay while the test looks.
struct Family {
  pid_t child = -1;
  int release = -1;  // closing it lets both end

  explicit Family(int signal) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    const pid_t test = ::getpid();
    child = ::fork();
    if (child == 0) {
      ::close(fds[1]);
      if (::fork() == 0) {
        ::prctl(PR_SET_NAME, "drv) x (y");
        ::kill(test, signal);
        char byte;
        (void)::read(fds[0], &byte, 1);
        ::_exit(0);
      }
      char byte;
      (void)::read(fds[0], &byte, 1);
      ::wait(nullptr);
      ::_exit(0);
    }
    ::close(fds[0]);
    release = fds[1];
  }
  ~Family() {
    ::close(release);
    if (child > 0) ::waitpid(child, nullptr, 0);
  }
};

// The signal's sender, as the service learns it: si_pid of sigtimedwait.
pid_t SenderOf(int signal) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  siginfo_t info{};
  const timespec deadline{10, 0};
  return ::sigtimedwait(&set, &info, &deadline) == signal ? info.si_pid : -1;
}

TEST(SignalSender, ADescendantIsToldFromAnyoneElse) {
  sigset_t set, saved;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &set, &saved), 0);
  {
    Family family(SIGUSR1);
    ASSERT_GT(family.child, 0);
    const pid_t sender = SenderOf(SIGUSR1);
    ASSERT_GT(sender, 0);
    EXPECT_NE(sender, family.child);                    // the grandchild sent it
    EXPECT_EQ(ParentOf(sender), family.child);          // its name did not fool the reading
    EXPECT_TRUE(IsDescendantOf(sender, ::getpid()));
    EXPECT_TRUE(IsDescendantOf(family.child, ::getpid()));
    EXPECT_FALSE(IsDescendantOf(sender, family.child + 1000000));  // not through another
  }
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);

  // This test's own parent, process 1, a sender outside the namespace (0) and a gone process.
  EXPECT_FALSE(IsDescendantOf(::getppid(), ::getpid()));
  EXPECT_FALSE(IsDescendantOf(1, ::getpid()));
  EXPECT_FALSE(IsDescendantOf(0, ::getpid()));
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  EXPECT_FALSE(IsDescendantOf(gone, ::getpid()));
  EXPECT_EQ(ParentOf(gone), std::nullopt);
}

}  // namespace
