// A request whose handler is suspended when its event loop is destroyed must end by unwinding its coroutine's
// stack: every step of the front door lets the unwind pass, so nothing answers, nothing logs a failure, and the
// connection does not go on reading. The handler waits either on a descriptor that never becomes ready or for the
// database.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/detached.hpp>
#include <boost/asio/spawn.hpp>
#include <boost/context/protected_fixedsize_stack.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>

#include "app/failure_guard.hpp"
#include "app/request_log.hpp"
#include "module/errors/http_status_handler.hpp"
#include "platform/chain/chain.hpp"
#include "platform/http/connection.hpp"
#include "platform/io/coroutine_scope.hpp"
#include "platform/io/event_loops.hpp"
#include "platform/io/unique_fd.hpp"
#include "platform/log/log.hpp"
#include "platform/sql/pool.hpp"
#include "tests/platform/sql/test_options.hpp"
#include "tests/support/captured_log.hpp"
#include "tests/support/case_name.hpp"

namespace velk::app {
namespace {

using testing::CapturedLog;

constexpr std::string_view kRequest = "GET /parked HTTP/1.1\r\nHost: localhost\r\n\r\n";
constexpr auto kParkLimit = std::chrono::seconds(10);

class QuietPhases final : public http::ConnectionPhases {
 public:
  void RequestBegins() override {}
  void RequestEnds(std::uint64_t) override {}
  const std::atomic<bool>* Closing() const override { return &closing_; }
  void AwaitsRequest() override {}
  bool StopsAwaiting() override { return true; }

 private:
  std::atomic<bool> closing_{false};
};

// What the parked handler and its connection got to do.
struct Trail {
  std::atomic<bool> parked{false};
  std::atomic<bool> unwound{false};     // a destructor on the handler's frame ran
  std::atomic<bool> resumed{false};     // the wait returned, which it never may
  std::atomic<bool> conn_ended{false};  // ServeConnection returned instead of unwinding
};

struct UnwindNote {
  std::atomic<bool>& unwound;
  ~UnwindNote() { unwound = true; }
};

// What a parked handler waits on; `Park` sets `parked` just before the wait that never ends in time.
class Parking {
 public:
  virtual ~Parking() = default;
  virtual void Park(std::atomic<bool>& parked) = 0;
};

class NeverReadyDescriptor final : public Parking {
 public:
  NeverReadyDescriptor() {
    int ends[2];
    if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) return;
    read_end_ = io::UniqueFd(ends[0]);
    write_end_ = io::UniqueFd(ends[1]);  // kept open, so the read end never becomes ready
  }
  void Park(std::atomic<bool>& parked) override {
    ASSERT_TRUE(read_end_.valid());
    parked = true;
    io::WaitReady(read_end_.get(), io::Readiness::kReadable);
  }

 private:
  io::UniqueFd read_end_;
  io::UniqueFd write_end_;
};

class SlowStatement final : public Parking {
 public:
  void Park(std::atomic<bool>& parked) override {
    sql::ResultSet result;
    // Connected first, so that the wait torn down is the statement's, not the connect's.
    ASSERT_FALSE(pool_.Query("SELECT 1", result));
    parked = true;
    (void)pool_.Query("SELECT SLEEP(5)", result);
  }

 private:
  sql::Pool pool_{sql::TestOptions()};
};

struct ParkingCase {
  std::string name;
  std::function<std::unique_ptr<Parking>()> make;
};

void PrintTo(const ParkingCase& c, std::ostream* os) { *os << c.name; }

class TornDownLoop : public ::testing::TestWithParam<ParkingCase> {};

TEST_P(TornDownLoop, UnwindsAParkedHandlerThroughEveryFrontDoorStep) {
  std::unique_ptr<Parking> parking = GetParam().make();
  CapturedLog standard(log::Standard());
  CapturedLog front_door;

  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
  io::UniqueFd server_end = io::UniqueFd(pair[0]);
  io::UniqueFd client_end = io::UniqueFd(pair[1]);

  Trail trail;
  chain::Chain front;
  front.Append(MakeFailureGuard(front_door.Logger()))
      .Append(MakeRequestLog(front_door.Logger()))
      .Append(errors::NewHTTPStatusHandler().AsMiddleware())
      .AppendHandler([&](http::ResponseWriter&, http::Request&) {
        UnwindNote note{trail.unwound};
        parking->Park(trail.parked);
        trail.resumed = true;
      });
  const http::Handler handler = [&front](http::ResponseWriter& w, http::Request& r) { front.ServeHTTP(w, r); };
  const http::ServerOptions options;
  QuietPhases phases;
  const std::string remote = "test peer";

  auto loops = std::make_unique<io::EventLoops>(1);
  boost::asio::spawn(
      loops->Next(), std::allocator_arg, boost::context::protected_fixedsize_stack(256 * 1024),
      [&](boost::asio::yield_context yield) {
        io::CoroutineScope scope(yield, server_end.get());
        http::ServeConnection(server_end.get(), remote, handler, options, phases);
        trail.conn_ended = true;
      },
      boost::asio::detached);
  ASSERT_EQ(::write(client_end.get(), kRequest.data(), kRequest.size()), static_cast<ssize_t>(kRequest.size()));

  const auto give_up = std::chrono::steady_clock::now() + kParkLimit;
  while (!trail.parked && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(trail.parked);

  loops.reset();  // the loop goes away with the handler suspended in its wait

  EXPECT_TRUE(trail.unwound);
  EXPECT_FALSE(trail.resumed);
  EXPECT_FALSE(trail.conn_ended);
  server_end = io::UniqueFd();
  char reply[256];
  EXPECT_EQ(::read(client_end.get(), reply, sizeof reply), 0) << "the client got a reply";
  EXPECT_EQ(front_door.Text(), "");
  EXPECT_EQ(standard.Text(), "");
}

INSTANTIATE_TEST_SUITE_P(Waits, TornDownLoop,
                         ::testing::Values(ParkingCase{"Descriptor",
                                                       [] { return std::make_unique<NeverReadyDescriptor>(); }},
                                           ParkingCase{"Database", [] { return std::make_unique<SlowStatement>(); }}),
                         velk::testing::CaseName());

}  // namespace
}  // namespace velk::app
