// A create whose database connection breaks during its COMMIT: without a key the reply says the outcome is unknown;
// with one, the key committed beside the record tells it.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/io/unique_fd.hpp"
#include "tests/integration/service_fixture.hpp"

namespace velk::testing {
namespace {

/// A TCP proxy in front of the test database. Once armed, it lets the next COMMIT through to the server, reads the
/// server's answer and then drops the client's connection instead of handing the answer on: the commit happened,
/// the client cannot know.
class CommitCuttingProxy {
 public:
  CommitCuttingProxy(std::string host, std::uint16_t port) : host_(std::move(host)), port_(port) {
    listener_ = io::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener_.get(), 64) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("proxy: cannot listen");
    listen_port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~CommitCuttingProxy() {
    stopping_ = true;
    ::shutdown(listener_.get(), SHUT_RDWR);
    acceptor_.join();
    std::lock_guard lock(mutex_);
    for (std::thread& pump : pumps_) pump.join();
  }

  std::uint16_t Port() const { return listen_port_; }
  void ArmForNextCommit() { armed_ = true; }
  bool Cut() const { return cut_; }

 private:
  void Accept() {
    for (;;) {
      io::UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!client.valid()) return;
      io::UniqueFd server(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(port_);
      ::inet_pton(AF_INET, host_.c_str(), &addr.sin_addr);
      if (::connect(server.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) continue;
      std::lock_guard lock(mutex_);
      pumps_.emplace_back([this, c = std::move(client), s = std::move(server)]() mutable { Pump(c, s); });
    }
  }

  // Passes bytes both ways until either side ends or the proxy stops.
  void Pump(io::UniqueFd& client, io::UniqueFd& server) {
    constexpr std::string_view kCommitQuery =
        "\x03"
        "COMMIT";
    char buffer[64 * 1024];
    while (!stopping_) {
      pollfd fds[2] = {{client.get(), POLLIN, 0}, {server.get(), POLLIN, 0}};
      if (::poll(fds, 2, 100) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const int from = i == 0 ? client.get() : server.get();
        const int to = i == 0 ? server.get() : client.get();
        const ssize_t n = ::read(from, buffer, sizeof buffer);
        if (n <= 0) return;
        const std::string_view bytes(buffer, static_cast<std::size_t>(n));
        if (::write(to, buffer, static_cast<std::size_t>(n)) != n) return;
        if (i == 0 && armed_ && bytes.find(kCommitQuery) != std::string_view::npos) {
          armed_ = false;
          // The server's answer to the COMMIT is read and thrown away; then the client's side goes.
          pollfd answer{server.get(), POLLIN, 0};
          if (::poll(&answer, 1, 5000) > 0) (void)!::read(server.get(), buffer, sizeof buffer);
          cut_ = true;
          return;
        }
      }
    }
  }

  std::string host_;
  std::uint16_t port_;
  io::UniqueFd listener_;
  std::uint16_t listen_port_ = 0;
  std::atomic<bool> armed_{false};
  std::atomic<bool> cut_{false};
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> pumps_;
};

class CommitLost : public ServiceFixture {
 protected:
  void SetUp() override {
    const TestServer& server = TestDatabase();
    proxy_ = std::make_unique<CommitCuttingProxy>(server.host, server.port);
    Start(app::Settings{}, proxy_->Port());
    Sql("INSERT INTO storages (id, created_at, updated_at, absolute_path) VALUES "
        "(1, '2018-06-01 12:00:00', '2018-06-01 12:00:00', '/data/')");
  }
  void TearDown() override {
    ServiceFixture::TearDown();
    proxy_.reset();
  }

  std::unique_ptr<CommitCuttingProxy> proxy_;
};

TEST_F(CommitLost, WithoutAKeyTheOutcomeIsUnknown) {
  proxy_->ArmForNextCommit();
  const Reply cut = Send("POST", "/api/v1/files", R"({"StorageID": 1, "RelativePath": "a.txt"})");
  ASSERT_TRUE(proxy_->Cut());
  EXPECT_EQ(cut.status, 503);
  EXPECT_EQ(cut.body, "{\"status\":\"outcome unknown: retry with the same Idempotency-Key\"}\n");
  // It was done, although the reply could not say so.
  EXPECT_EQ(Sql("SELECT id, relative_path FROM files"), "1\ta.txt\n");
}

TEST_F(CommitLost, WithAKeyTheRecordIsFoundByItAndARepeatGetsTheSame) {
  const std::string body = R"({"StorageID": 1, "RelativePath": "a.txt"})";
  const std::string key = "Idempotency-Key: \"commit-lost-1\"\r\n";
  proxy_->ArmForNextCommit();
  const Reply cut = Send("POST", "/api/v1/files", body, key);
  ASSERT_TRUE(proxy_->Cut());
  // The key was committed with the record: looking it up tells the outcome the lost answer did not.
  EXPECT_EQ(cut.status, 201) << cut.body;
  EXPECT_EQ(cut.Header("Location"), "/api/v1/files/1");
  const Reply repeated = Send("POST", "/api/v1/files", body, key);
  EXPECT_EQ(repeated.status, 201) << repeated.body;
  EXPECT_EQ(repeated.body, cut.body);
  EXPECT_EQ(repeated.Header("Idempotent-Replayed"), "true");
  EXPECT_EQ(Sql("SELECT count(*) FROM files"), "1\n");
}

}  // namespace
}  // namespace velk::testing
