#pragma once

#include <boost/context/fiber.hpp>

namespace velk::error {

/// What a suspended coroutine's stack unwinds with when its event loop is destroyed. It must reach the coroutine's
/// entry, or the coroutine goes on running on a stack that is being torn down: every catch-all on a path a coroutine
/// runs through rethrows it first (`catch (const error::ForcedUnwind&) { throw; }`).
using ForcedUnwind = boost::context::detail::forced_unwind;

}  // namespace velk::error
