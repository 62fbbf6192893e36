/*
 * Gathers traffic counts and publishes finished status lines to the log and to the status object
 * that askers read. The main loop is expected to call due(), compose a line from a snapshot filled
 * by takeCounts(), and pass the same Due to delivered(). Two clocks run side by side: last_logged_
 * paces the log, while last_line_ marks where the current counting window began.
 */
#include "proxy_status.h"

#include "proxy_log.h"

namespace velto::websocket {

ProxyStatus::ProxyStatus(std::uint32_t pid, std::chrono::milliseconds log_every, platform::MonotonicTime now,
                         const std::string& name)
    : pid_(pid), log_every_(log_every), last_logged_(now), last_line_(now) {
  // The error is only kept here; serving() logs it, and also publishes the pid, so constructing
  // the object announces nothing to askers.
  int error = 0;
  block_ = StatusBlock::create(name, error);
  if (!block_) error_ = error;
}

void ProxyStatus::serving() {
  if (block_) {
    block_->setProxyPid(pid_);
  } else {
    proxyLog("Status object unavailable, err=%d\n", error_);
  }
}

ProxyStatus::~ProxyStatus() {
  // Cleared only while the pid is still this proxy's, so that a pid another proxy has stored since
  // is not wiped.
  if (block_ && block_->proxyPid() == pid_) block_->setProxyPid(0);
}

ProxyStatus::Due ProxyStatus::due(platform::MonotonicTime now) const {
  Due due;
  due.log = now - last_logged_ >= log_every_;
  if (block_) due.ask = block_->pendingAsk();
  return due;
}

void ProxyStatus::takeCounts(StatusSnapshot& snapshot, platform::MonotonicTime now) {
  // The window runs from the last line of either sort: with log_every_ at 60 s, an ask answered at
  // 20 s leaves 40 s for the log's line.
  const auto window = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_line_);
  snapshot.window_ms = static_cast<std::uint64_t>(window.count());
  // Reading and zeroing in one atomic step loses no count; one arriving between these exchanges
  // goes to the next window.
  snapshot.records_received = counts_.records_received.exchange(0, std::memory_order_relaxed);
  snapshot.bytes_received = counts_.bytes_received.exchange(0, std::memory_order_relaxed);
  snapshot.records_broadcast = counts_.records_broadcast.exchange(0, std::memory_order_relaxed);
  snapshot.bytes_broadcast = counts_.bytes_broadcast.exchange(0, std::memory_order_relaxed);
  last_line_ = now;
}

void ProxyStatus::delivered(const Due& due, const std::string& line, platform::MonotonicTime now) {
  if (due.log) {
    proxyLogLine("Status: " + line);
    last_logged_ = now;
  }
  // due.ask is the value due() saw, so an ask made while the line was composed is not counted as
  // answered by it.
  if (block_) block_->writeLine(line, due.ask);
}

}  // namespace velto::websocket
