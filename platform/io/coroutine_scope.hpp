#pragma once

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/spawn.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>

struct iovec;

namespace velk::io {

/// What a descriptor is waited for.
enum class Readiness { kReadable, kWritable };

/// Marks the stackful coroutine that runs on this thread for as long as it lives: the waits made by the code it calls
/// (WaitReady, Wakeup) suspend that coroutine on its event loop instead of blocking the thread. Made once at the top
/// of each coroutine's body; not movable.
class CoroutineScope {
 public:
  /// `home_fd`, when not -1, is the descriptor the coroutine waits on most (its connection's socket): it is
  /// registered with the loop once, instead of for each wait. It stays open.
  explicit CoroutineScope(boost::asio::yield_context yield, int home_fd = -1);
  /// Unregisters the home descriptor.
  ~CoroutineScope();
  CoroutineScope(const CoroutineScope&) = delete;
  CoroutineScope& operator=(const CoroutineScope&) = delete;

  /// The scope of the coroutine running on this thread, nullptr outside coroutines.
  static CoroutineScope* Current();
  /// The coroutine's context, for suspending it.
  const boost::asio::yield_context& Yield() const { return yield_; }

  /// Suspends the coroutine in `suspend(yield)`; no other scope is current while it is away.
  template <class Suspend>
  void Suspended(Suspend&& suspend);

  /// Waits in the loop until `fd` is ready or `timeout` passes; false on time-out.
  bool Wait(int fd, Readiness what, std::optional<std::chrono::milliseconds> timeout);
  /// Reads from the home descriptor `fd` through the loop: the read waits on the registration as it stands, where a
  /// wait would re-arm it. Bytes read, or 0 with `ec` set (`timed_out` when `timeout` passed first); nullopt when
  /// `fd` is not the home descriptor or `pieces` is empty or too long, so that the caller waits and reads itself.
  std::optional<std::size_t> ReadHome(int fd, std::span<const iovec> pieces, boost::system::error_code& ec,
                                      std::optional<std::chrono::milliseconds> timeout);

 private:
  friend class Watch;
  static void SetCurrent(CoroutineScope* scope);
  bool WaitOn(boost::asio::posix::stream_descriptor& descriptor, Readiness what,
              std::optional<std::chrono::milliseconds> timeout);
  template <class Start>
  bool Raced(boost::asio::posix::stream_descriptor& descriptor, std::optional<std::chrono::milliseconds> timeout,
             Start&& start);

  boost::asio::yield_context yield_;
  CoroutineScope* outer_;
  int home_fd_;
  std::optional<boost::asio::posix::stream_descriptor> home_;
};

template <class Suspend>
void CoroutineScope::Suspended(Suspend&& suspend) {
  struct Resume {
    CoroutineScope* self;
    ~Resume() { SetCurrent(self); }
  } resume{this};
  SetCurrent(nullptr);
  suspend(yield_);
}

/// Keeps one descriptor registered with the loop it was last waited on from, so that a wait there costs no
/// registration of its own; used on another loop it moves there, outside coroutines it polls. The descriptor must
/// only be waited on after a read or write found it not ready (the loop reports edges). Not thread-safe: one wait
/// at a time; a loop that ends first leaves it unregistered.
class Watch {
 public:
  /// Not registered yet.
  Watch();
  /// Unregisters.
  ~Watch();
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  /// As WaitReady; `fd` must stay the same until Reset.
  bool Wait(int fd, Readiness what, std::optional<std::chrono::milliseconds> timeout);
  /// Unregisters; call before the descriptor is closed.
  void Reset();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

/// Reads what `fd` has into `pieces`, waiting (WaitReady) until it has something or `deadline` passes; 0 with `ec`
/// set at the end of input, on an error or on time-out (`timed_out`). Data that is there already is read without
/// suspending: Asio's own read would hand even that back through the loop.
std::size_t ReadSome(int fd, std::span<const iovec> pieces, boost::system::error_code& ec,
                     std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

/// ReadSome for a socket that the last read emptied, where a readv now would find nothing: on the coroutine whose
/// home descriptor `fd` is, the read is queued on the loop (one readv once input comes, and the registration is not
/// re-armed); elsewhere it is ReadSome.
std::size_t ReadEmptied(int fd, std::span<const iovec> pieces, boost::system::error_code& ec,
                        std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

/// Waits until `fd` is ready for `what`, or `timeout` passes (none: no limit); false on time-out. On a coroutine
/// it suspends the coroutine and its loop serves others meanwhile; elsewhere it blocks in poll(2).
bool WaitReady(int fd, Readiness what, std::optional<std::chrono::milliseconds> timeout = std::nullopt);

}  // namespace velk::io
