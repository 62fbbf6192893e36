/*
 * Drains the counts into a snapshot and hands the finished line to the log, the status object or
 * both. A round runs due(), takeCounts(), delivered(), with the same Due at both ends, so that
 * only asks seen before the counts were taken are marked as answered.
 */
#include "proxy_status.h"

#include "proxy_log.h"

namespace velto::websocket {

ProxyStatus::ProxyStatus(std::uint32_t pid, std::uint64_t log_every_ms, std::uint64_t now, const std::string& name)
    : pid_(pid), log_every_ms_(log_every_ms), last_logged_(now), last_line_(now) {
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
  // A pid that another proxy has stored since is left alone.
  if (block_ && block_->proxyPid() == pid_) block_->setProxyPid(0);
}

ProxyStatus::Due ProxyStatus::due(std::uint64_t now) const {
  Due due;
  // A clock set back starts the minute again rather than stay silent until it catches up.
  due.log = now < last_logged_ || now - last_logged_ >= log_every_ms_;
  if (block_) due.ask = block_->pendingAsk();
  return due;
}

void ProxyStatus::takeCounts(StatusSnapshot& snapshot, std::uint64_t now) {
  snapshot.window_ms = now > last_line_ ? now - last_line_ : 0;
  // Reading and clearing in one step puts a count added meanwhile into the next window instead of
  // losing it.
  snapshot.records_received = counts_.records_received.exchange(0, std::memory_order_relaxed);
  snapshot.bytes_received = counts_.bytes_received.exchange(0, std::memory_order_relaxed);
  snapshot.records_broadcast = counts_.records_broadcast.exchange(0, std::memory_order_relaxed);
  snapshot.bytes_broadcast = counts_.bytes_broadcast.exchange(0, std::memory_order_relaxed);
  // Moves on for an ask's line too: an ask answered 50 s after the last log line leaves the next
  // one, due at 60 s, a window of 10 s.
  last_line_ = now;
}

void ProxyStatus::delivered(const Due& due, const std::string& line, std::uint64_t now) {
  if (due.log) {
    proxyLogLine("Status: " + line);
    last_logged_ = now;
  }
  if (block_) block_->writeLine(line, due.ask);
}

}  // namespace velto::websocket
