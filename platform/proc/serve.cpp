#include "platform/proc/serve.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <exception>
#include <new>

#include "platform/proc/channel.hpp"

namespace velk::proc {

namespace {

// Each job gets `seconds` of CPU from now (none for 0); past them the kernel sends SIGXCPU, which ends the worker.
void LimitCpu(std::uint32_t seconds) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_CPU, &limit) != 0) return;
  limit.rlim_cur = RLIM_INFINITY;
  if (seconds != 0) {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto used = static_cast<rlim_t>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + 1);
    limit.rlim_cur = used + seconds;
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_cur > limit.rlim_max) limit.rlim_cur = limit.rlim_max;
  }
  ::setrlimit(RLIMIT_CPU, &limit);
}

bool SendReply(int socket, std::uint64_t job_id, const Reply& reply) {
  for (const std::string& message : EncodeReply(job_id, reply)) {
    if (!SendMessage(socket, message)) return false;
  }
  return true;
}

}  // namespace

int ServeJobs(int socket, const JobHandler& handler) {
  if (!SendMessage(socket, EncodeReady())) return 1;
  for (;;) {
    auto received = ReceiveMessage(socket, kMaxMessageBytes);
    if (!received) return 2;
    if (received->closed) return 0;
    auto parsed = ParseJob(Bytes(received->bytes), received->files);
    // The service never sends a malformed job: the channel is broken.
    if (!parsed) return 2;
    WorkerJob job{parsed->job_id, parsed->kind, std::move(parsed->arguments), std::move(received->file)};
    Reply reply;
    bool exhausted = false;
    LimitCpu(parsed->cpu_seconds);
    try {
      reply = handler(job);
      reply.outcome = ReplyOutcome::kHandled;
    } catch (const std::bad_alloc&) {
      exhausted = true;
    } catch (const std::exception& e) {
      reply = Reply{ReplyOutcome::kBadJob, 0, e.what(), {}};
    } catch (...) {
      reply = Reply{ReplyOutcome::kBadJob, 0, "the job's handler failed", {}};
    }
    LimitCpu(0);
    job.file = io::UniqueFd();
    if (exhausted) {
      // What the failed allocation left half done may not be trusted: say so, and make way for a new worker.
      reply = Reply{};
      reply.outcome = ReplyOutcome::kOutOfMemory;
      SendReply(socket, job.id, reply);
      ::_exit(3);
    }
    if (!SendReply(socket, job.id, reply)) return 1;
  }
}

}  // namespace velk::proc
