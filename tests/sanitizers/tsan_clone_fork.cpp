// SPDX-License-Identifier: LGPL-2.1-or-later
// Preloaded into the tests of the ThreadSanitizer build (see sanitizers.cmake); built without
// sanitizers, as it is loaded into the tools the tests start as well.
//
// QProcess starts programs through clone(CLONE_VM | CLONE_VFORK): the child shares the parent's
// memory until it execs. ThreadSanitizer's clone interceptor treats every clone as a fork and
// resets its own state in the child, which with shared memory is the parent's state: from then on
// the parent dies at its next thread start ("starting new threads after multi-threaded fork is
// not supported"), or, with die_after_fork=0, silently stops reporting races. Dropping CLONE_VM
// makes such a clone an ordinary fork (the child still runs only until it execs, and the parent
// still waits for that), which the sanitizer handles; the started program does not notice.

#include <dlfcn.h>
#include <sched.h>
#include <sys/types.h>

#include <cstdarg>

extern "C" int clone(int (*fn)(void *), void *stack, int flags, void *arg, ...)
{
    // The optional arguments, passed on whether or not the caller gave them (as glibc does).
    va_list optional;
    va_start(optional, arg);
    pid_t *parentTid = va_arg(optional, pid_t *);
    void *tls = va_arg(optional, void *);
    pid_t *childTid = va_arg(optional, pid_t *);
    va_end(optional);

    using Clone = int (*)(int (*)(void *), void *, int, void *, ...);
    static const auto next = reinterpret_cast<Clone>(dlsym(RTLD_NEXT, "clone"));
    if (!next)
        return -1;
    if ((flags & CLONE_VM) && (flags & CLONE_VFORK) && !(flags & CLONE_THREAD))
        flags &= ~CLONE_VM;
    return next(fn, stack, flags, arg, parentTid, tls, childTid);
}
