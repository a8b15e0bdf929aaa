#pragma once

#include <functional>
#include <memory>
#include <type_traits>

#include "platform/http/request.hpp"
#include "platform/http/response_writer.hpp"

namespace velk::http {

/// A request handler: answers by writing to the reply writer, or fails by throwing.
using Handler = std::function<void(ResponseWriter&, Request&)>;

/// A non-owning reference to something callable as a handler; cheap to pass down a chain.
class HandlerRef {
 public:
  template <typename F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, HandlerRef> && std::is_invocable_v<F&, ResponseWriter&, Request&>)
      HandlerRef(F& f)  // NOLINT(google-explicit-constructor): used like a function parameter
      : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* object, ResponseWriter& w, Request& r) { (*static_cast<F*>(object))(w, r); }) {}

  void operator()(ResponseWriter& w, Request& r) const { call_(object_, w, r); }

 private:
  void* object_;
  void (*call_)(void*, ResponseWriter&, Request&);
};

/// A middleware: does its work around a call of `next`, or answers itself and does not call it.
using Middleware = std::function<void(ResponseWriter&, Request&, HandlerRef next)>;

}  // namespace velk::http
