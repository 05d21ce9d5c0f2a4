// Starts a files loop the way it starts on a host whose inotify instances
// are used up (the per-user limit): a helper process running as "nobody"
// holds all of that user's instances, and the calling thread acts as that
// user (setresuid on this thread only) for the duration of Start. The loop
// thread, made meanwhile, keeps that user: files it must read have to be
// readable by others.
#pragma once

#include <signal.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "core/error.h"
#include "files/files_loop.h"
#include "support/fixtures.h"

namespace qcla::testing {

inline Status StartWithoutInotify(files::FilesLoop& loop) {
  constexpr long kNobody = 65534;
  int limit = std::stoi(ReadFile("/proc/sys/fs/inotify/max_user_instances"));
  int ready[2];
  if (::pipe(ready) != 0) return Error::FromErrno("pipe", "");
  pid_t child = ::fork();
  if (child == 0) {
    // Raw system calls: they change this process's only thread, and need
    // nothing of a C library that another thread of the parent may hold.
    if (::syscall(SYS_setresgid, kNobody, kNobody, kNobody) != 0 ||
        ::syscall(SYS_setresuid, kNobody, kNobody, kNobody) != 0)
      ::_exit(1);
    for (int i = 0; i < limit; ++i)
      if (::inotify_init1(IN_CLOEXEC) < 0) break;
    char c = 1;
    if (::write(ready[1], &c, 1) != 1) ::_exit(1);
    for (;;) ::pause();
  }
  char c = 0;
  ssize_t got = ::read(ready[0], &c, 1);
  ::close(ready[0]);
  ::close(ready[1]);
  Status st;
  if (got != 1) {
    st = Error::Msg("the helper holding the inotify instances did not start");
  } else {
    ::syscall(SYS_setresuid, -1L, kNobody, -1L);
    loop.Start();
    ::syscall(SYS_setresuid, -1L, 0L, -1L);
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  return st;
}

}  // namespace qcla::testing
