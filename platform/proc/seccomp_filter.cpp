/*
 * Builds a system call filter with libseccomp and loads it into the kernel for the worker that
 * calls it. Three tables hold the calls whose verdict never depends on an argument;
 * InstallSeccompFilter turns them into rules, then adds those that look at arguments, and a call
 * matching no rule fails with EPERM. Rules only collect in a context in memory, and the final load
 * puts them in force at once, so a failure before it leaves the worker without this filter.
 * Threads started later inherit the filter, and it cannot be taken off again.
 */
#include "platform/proc/seccomp_filter.hpp"

#include <fcntl.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>

#include "platform/proc/spawn.hpp"

namespace velk::proc {

namespace {

// scmp_filter_ctx is a plain void pointer, so the unique_ptr over void needs this deleter. It
// frees the context on every return path; the kernel keeps its own copy of a loaded filter.
struct Release {
  void operator()(scmp_filter_ctx filter) const { seccomp_release(filter); }
};
using Filter = std::unique_ptr<void, Release>;

// Allowed whatever the arguments. A call that is allowed only for some arguments, such as prctl,
// tgkill or sendmsg, must stay out of this table: an entry here would let it through in every form
// and make its argument rules below pointless.
constexpr std::initializer_list<int> kAllowed = {
    // the descriptors it holds
    SCMP_SYS(read), SCMP_SYS(pread64), SCMP_SYS(readv), SCMP_SYS(preadv), SCMP_SYS(preadv2), SCMP_SYS(write),
    SCMP_SYS(writev), SCMP_SYS(lseek), SCMP_SYS(fstat), SCMP_SYS(fstatfs), SCMP_SYS(fadvise64), SCMP_SYS(close),
    SCMP_SYS(dup), SCMP_SYS(dup2), SCMP_SYS(dup3), SCMP_SYS(fcntl), SCMP_SYS(poll), SCMP_SYS(ppoll), SCMP_SYS(select),
    SCMP_SYS(pselect6), SCMP_SYS(epoll_create1), SCMP_SYS(epoll_ctl), SCMP_SYS(epoll_wait), SCMP_SYS(epoll_pwait),
    SCMP_SYS(eventfd2), SCMP_SYS(pipe2),
    // memory
    SCMP_SYS(brk), SCMP_SYS(mmap), SCMP_SYS(munmap), SCMP_SYS(mremap), SCMP_SYS(mprotect), SCMP_SYS(madvise),
    SCMP_SYS(mincore),
    // threads and signals
    SCMP_SYS(futex), SCMP_SYS(set_robust_list), SCMP_SYS(get_robust_list), SCMP_SYS(rseq), SCMP_SYS(set_tid_address),
    SCMP_SYS(sched_yield), SCMP_SYS(sched_getaffinity), SCMP_SYS(sched_getparam), SCMP_SYS(sched_getscheduler),
    SCMP_SYS(sched_get_priority_max), SCMP_SYS(sched_get_priority_min), SCMP_SYS(getcpu), SCMP_SYS(rt_sigaction),
    SCMP_SYS(rt_sigprocmask), SCMP_SYS(rt_sigreturn), SCMP_SYS(sigaltstack), SCMP_SYS(restart_syscall), SCMP_SYS(pause),
    SCMP_SYS(rt_sigsuspend), SCMP_SYS(exit), SCMP_SYS(exit_group), SCMP_SYS(getpid), SCMP_SYS(gettid),
    SCMP_SYS(getppid),
    // time and the rest of what libraries ask in passing
    SCMP_SYS(clock_gettime), SCMP_SYS(clock_getres), SCMP_SYS(clock_nanosleep), SCMP_SYS(nanosleep),
    SCMP_SYS(gettimeofday), SCMP_SYS(time), SCMP_SYS(getrandom), SCMP_SYS(getrusage), SCMP_SYS(times), SCMP_SYS(uname),
    SCMP_SYS(sysinfo), SCMP_SYS(getuid), SCMP_SYS(geteuid), SCMP_SYS(getgid), SCMP_SYS(getegid), SCMP_SYS(getcwd)};

// Asked by libraries that look for a file or a connection: refused softly, as a missing permission would be.
constexpr std::initializer_list<int> kRefused = {
    SCMP_SYS(open),       SCMP_SYS(openat), SCMP_SYS(openat2),   SCMP_SYS(creat),      SCMP_SYS(stat),
    SCMP_SYS(lstat),      SCMP_SYS(access), SCMP_SYS(faccessat), SCMP_SYS(faccessat2), SCMP_SYS(readlink),
    SCMP_SYS(readlinkat), SCMP_SYS(statfs), SCMP_SYS(socket),    SCMP_SYS(socketpair), SCMP_SYS(connect),
    SCMP_SYS(bind),       SCMP_SYS(listen), SCMP_SYS(accept),    SCMP_SYS(accept4),    SCMP_SYS(memfd_create)};

// Nothing a decoder does: only code that has taken the worker over asks for these.
constexpr std::initializer_list<int> kHostile = {SCMP_SYS(execve),
                                                 SCMP_SYS(execveat),
                                                 SCMP_SYS(ptrace),
                                                 SCMP_SYS(process_vm_readv),
                                                 SCMP_SYS(process_vm_writev),
                                                 SCMP_SYS(fork),
                                                 SCMP_SYS(vfork),
                                                 SCMP_SYS(kill),
                                                 SCMP_SYS(tkill),
                                                 SCMP_SYS(rt_sigqueueinfo),
                                                 SCMP_SYS(rt_tgsigqueueinfo),
                                                 SCMP_SYS(pidfd_open),
                                                 SCMP_SYS(pidfd_getfd),
                                                 SCMP_SYS(pidfd_send_signal),
                                                 SCMP_SYS(kcmp),
                                                 SCMP_SYS(mount),
                                                 SCMP_SYS(umount2),
                                                 SCMP_SYS(pivot_root),
                                                 SCMP_SYS(chroot),
                                                 SCMP_SYS(setns),
                                                 SCMP_SYS(unshare),
                                                 SCMP_SYS(bpf),
                                                 SCMP_SYS(perf_event_open),
                                                 SCMP_SYS(kexec_load),
                                                 SCMP_SYS(kexec_file_load),
                                                 SCMP_SYS(init_module),
                                                 SCMP_SYS(finit_module),
                                                 SCMP_SYS(delete_module),
                                                 SCMP_SYS(reboot),
                                                 SCMP_SYS(swapon),
                                                 SCMP_SYS(swapoff),
                                                 SCMP_SYS(keyctl),
                                                 SCMP_SYS(add_key),
                                                 SCMP_SYS(request_key),
                                                 SCMP_SYS(userfaultfd),
                                                 SCMP_SYS(io_uring_setup),
                                                 SCMP_SYS(io_uring_enter),
                                                 SCMP_SYS(io_uring_register),
                                                 SCMP_SYS(open_by_handle_at),
                                                 SCMP_SYS(name_to_handle_at),
                                                 SCMP_SYS(setuid),
                                                 SCMP_SYS(setgid),
                                                 SCMP_SYS(setreuid),
                                                 SCMP_SYS(setregid),
                                                 SCMP_SYS(setresuid),
                                                 SCMP_SYS(setresgid),
                                                 SCMP_SYS(setgroups),
                                                 SCMP_SYS(capset),
                                                 SCMP_SYS(iopl),
                                                 SCMP_SYS(ioperm),
                                                 SCMP_SYS(modify_ldt),
                                                 SCMP_SYS(personality),
                                                 SCMP_SYS(acct),
                                                 SCMP_SYS(settimeofday),
                                                 SCMP_SYS(clock_settime),
                                                 SCMP_SYS(adjtimex),
                                                 SCMP_SYS(sethostname),
                                                 SCMP_SYS(setdomainname),
                                                 SCMP_SYS(fanotify_init),
                                                 SCMP_SYS(quotactl)};

// libseccomp returns a negative errno value instead of setting errno, hence the minus: an rc of
// -12 becomes the text for error 12, ENOMEM.
std::string Failed(std::string_view what, int rc) { return std::string(what) + ": " + std::strerror(-rc); }

}  // namespace

// Order matters here: the prctl, the getpid and the building of rules all run before the load,
// since afterwards they would be subject to the filter themselves.
error::Result<void> InstallSeccompFilter() {
  // Without this flag the kernel takes a filter only from a process with CAP_SYS_ADMIN. It has to
  // be set before the load, because the filter allows prctl only for thread names.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) < 0) return error::Error(std::string("prctl: ") + std::strerror(errno));
  // The default verdict for whatever no rule names. No rule below may use this same action, as
  // libseccomp rejects a rule that equals the default.
  Filter filter(seccomp_init(SCMP_ACT_ERRNO(EPERM)));
  if (!filter) return error::Error("seccomp_init failed");
  scmp_filter_ctx ctx = filter.get();
  int rc = 0;
  // Adds one rule unless an earlier one failed, so rc keeps the first error and one check after
  // the last rule is enough. `count` says how many comparisons apply, from 0 to 2; two in one rule
  // must both hold, while separate rules for one call are alternatives.
  const auto add = [&](std::uint32_t action, int call, unsigned count = 0, scmp_arg_cmp first = {},
                       scmp_arg_cmp second = {}) {
    if (rc != 0) return;
    if (count == 0) rc = seccomp_rule_add(ctx, action, call, 0);
    if (count == 1) rc = seccomp_rule_add(ctx, action, call, 1, first);
    if (count == 2) rc = seccomp_rule_add(ctx, action, call, 2, first, second);
  };
  for (int call : kAllowed) add(SCMP_ACT_ALLOW, call);
  for (int call : kRefused) add(SCMP_ACT_ERRNO(EACCES), call);
  // Ends the whole process, not just the calling thread, with SIGSYS; the pool's Slot::Ended
  // recognises that signal and reports a forbidden system call.
  for (int call : kHostile) add(SCMP_ACT_KILL_PROCESS, call);
  // Threads, yes; another process, no.
  add(SCMP_ACT_ALLOW, SCMP_SYS(clone), 1, SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, CLONE_THREAD));
  // The complement of the rule above: a fork made through clone lacks CLONE_THREAD, so its masked
  // flags are 0 and the worker dies. Without this rule it would merely get EPERM.
  add(SCMP_ACT_KILL_PROCESS, SCMP_SYS(clone), 1, SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, 0));
  // Its flags are behind a pointer the filter cannot read; glibc falls back to clone on ENOSYS.
  add(SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3));
  // abort() and raise() signal the worker itself.
  const auto self = static_cast<scmp_datum_t>(::getpid());
  // The first argument is the thread group, so any thread of this process may be signalled. The
  // process ID is fixed in the rule, so the filter must be built in the very process it confines.
  add(SCMP_ACT_ALLOW, SCMP_SYS(tgkill), 1, SCMP_A0(SCMP_CMP_EQ, self));
  add(SCMP_ACT_KILL_PROCESS, SCMP_SYS(tgkill), 1, SCMP_A0(SCMP_CMP_NE, self));
  // fstat() is a stat of the descriptor itself; a path asked for is a probe.
  add(SCMP_ACT_ALLOW, SCMP_SYS(newfstatat), 1, SCMP_A3(SCMP_CMP_MASKED_EQ, AT_EMPTY_PATH, AT_EMPTY_PATH));
  // With only AT_SYMLINK_NOFOLLOW set, for example, the masked flags are 0 and the call gets
  // EACCES, the same answer kRefused gives stat and lstat.
  add(SCMP_ACT_ERRNO(EACCES), SCMP_SYS(newfstatat), 1, SCMP_A3(SCMP_CMP_MASKED_EQ, AT_EMPTY_PATH, 0));
  // The same pair as for newfstatat, but statx takes its flags as the third argument, not the
  // fourth.
  add(SCMP_ACT_ALLOW, SCMP_SYS(statx), 1, SCMP_A2(SCMP_CMP_MASKED_EQ, AT_EMPTY_PATH, AT_EMPTY_PATH));
  add(SCMP_ACT_ERRNO(EACCES), SCMP_SYS(statx), 1, SCMP_A2(SCMP_CMP_MASKED_EQ, AT_EMPTY_PATH, 0));
  // Reading any limit; setting only its own CPU limit, which each job does.
  add(SCMP_ACT_ALLOW, SCMP_SYS(prlimit64), 1, SCMP_A2(SCMP_CMP_EQ, 0));
  // Process 0 means the caller. LimitCpu in serve.cpp depends on this rule before and after each
  // job, and it ignores a failed setrlimit, so losing the rule would go unnoticed there. Setting
  // another limit, such as RLIMIT_NOFILE, matches neither rule and gets EPERM.
  add(SCMP_ACT_ALLOW, SCMP_SYS(prlimit64), 2, SCMP_A0(SCMP_CMP_EQ, 0), SCMP_A1(SCMP_CMP_EQ, RLIMIT_CPU));
  add(SCMP_ACT_ALLOW, SCMP_SYS(getrlimit));
  // Thread names only.
  add(SCMP_ACT_ALLOW, SCMP_SYS(prctl), 1, SCMP_A0(SCMP_CMP_EQ, PR_SET_NAME));
  // Other prctl options fall to EPERM, so the parent death signal set in BecomeWorker can no
  // longer be changed this way.
  add(SCMP_ACT_ALLOW, SCMP_SYS(prctl), 1, SCMP_A0(SCMP_CMP_EQ, PR_GET_NAME));
  // Messages only on the job socket.
  for (int call : {SCMP_SYS(sendmsg), SCMP_SYS(recvmsg), SCMP_SYS(sendto), SCMP_SYS(recvfrom)})
    add(SCMP_ACT_ALLOW, call, 1, SCMP_A0(SCMP_CMP_EQ, kJobSocketFd));
  // Checked before the load, so that a filter with a rule missing is never put in force.
  if (rc != 0) return error::Error(Failed("seccomp_rule_add", rc));
  // From a successful load on, even the rest of this function runs under the filter; freeing the
  // context needs only the memory calls allowed above.
  if (rc = seccomp_load(ctx); rc != 0) return error::Error(Failed("seccomp_load", rc));
  return {};
}

}  // namespace velk::proc
