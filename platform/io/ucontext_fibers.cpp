// The sanitizer build switches Boost.Context to its ucontext implementation, the one that tells AddressSanitizer of
// every stack switch. Debian builds the library for the assembly (fcontext) implementation only, so the per-thread
// record of the running fiber that the ucontext headers expect from the library is defined here.
#if defined(BOOST_USE_UCONTEXT)

#include <boost/context/fiber.hpp>

namespace boost::context::detail {

namespace {
thread_local fiber_activation_record* current_record = nullptr;
}  // namespace

fiber_activation_record_initializer::fiber_activation_record_initializer() noexcept {
  if (current_record == nullptr) current_record = new fiber_activation_record();
}

fiber_activation_record_initializer::~fiber_activation_record_initializer() {
  delete current_record;
  current_record = nullptr;
}

fiber_activation_record*& fiber_activation_record::current() noexcept {
  // The thread's own context becomes its first record the first time a fiber is entered on it.
  thread_local fiber_activation_record_initializer initializer;
  return current_record;
}

}  // namespace boost::context::detail

#endif
