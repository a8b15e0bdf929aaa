/*
 * Carries out the socket waits that the library's non-blocking calls ask for, and closes
 * connections and statements through those same waits.
 */
#include <sys/socket.h>

#include <algorithm>

#include "platform/io/coroutine_scope.hpp"
#include "platform/sql/nonblocking_detail.hpp"

namespace velk::sql::detail {

int AwaitSocket(Waits& waits, int wanted) {
  MYSQL* mysql = waits.mysql;
  std::chrono::milliseconds timeout = waits.limit;
  const bool library_limit = (wanted & MYSQL_WAIT_TIMEOUT) != 0;
  if (library_limit) timeout = std::min(timeout, std::chrono::milliseconds(mysql_get_timeout_value_ms(mysql)));
  const int fd = static_cast<int>(mysql_get_socket(mysql));
  if ((wanted & (MYSQL_WAIT_READ | MYSQL_WAIT_WRITE | MYSQL_WAIT_EXCEPT)) == 0 || fd < 0) return MYSQL_WAIT_TIMEOUT;
  if (waits.cut != nullptr) waits.cut->Arm(fd);
  // Readable covers an exceptional condition too; a call that asks for both is served by its next try.
  const bool read = (wanted & (MYSQL_WAIT_READ | MYSQL_WAIT_EXCEPT)) != 0;
  const int ready = wanted & (read ? (MYSQL_WAIT_READ | MYSQL_WAIT_EXCEPT) : MYSQL_WAIT_WRITE);
  const io::Readiness what = read ? io::Readiness::kReadable : io::Readiness::kWritable;
  if (waits.watch != nullptr ? waits.watch->Wait(fd, what, timeout) : io::WaitReady(fd, what, timeout)) return ready;
  // With `limit` at 10000 ms, a library limit of 3000 ms ends here, the socket left open and
  // `timed_out` unset; one of 30000 ms was capped to 10000 and goes on to the shutdown.
  if (library_limit && timeout < waits.limit) return MYSQL_WAIT_TIMEOUT;
  waits.timed_out = true;
  ::shutdown(fd, SHUT_RDWR);
  return ready;
}

void MysqlCloser::operator()(MYSQL* mysql) const {
  // A fresh Waits has kCloseLimit and no watch, so each wait of the close goes through
  // io::WaitReady for at most 1000 ms, whatever the connection's own limit.
  Waits waits{mysql};
  Await(waits, mysql_close_start, mysql_close_cont, mysql);
}

void StmtCloser::operator()(MYSQL_STMT* stmt) const {
  Waits waits{stmt->mysql};
  Await(waits, mysql_stmt_close_start, mysql_stmt_close_cont, stmt);
}

}  // namespace velk::sql::detail
