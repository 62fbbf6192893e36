// The three ways of moving records between processes that the benchmark compares. Each
// is opened by the writer after the fork, and by every reader once the writer said the
// transport exists. `receive` waits as its kind waits and hands over one whole record the
// way its users get it: the queue's in place or copied, the others' copied into `buffer`.
#pragma once

#include <sys/socket.h>  // socketpair
#include <unistd.h>

#include <boost/interprocess/ipc/message_queue.hpp>

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "tessel_queue"

namespace bench {

inline std::string uniqueName(const char* what) {
  static int counter = 0;
  return std::string("queue_bench_") + what + "_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
}

// The queue under test: one named ring that every reader reads in full, polled.
class TesselTransport {
 public:
  static constexpr const char* kName = "TesselQueue";
  static constexpr std::uint32_t kCapacity = 1u << 22;

  void prepare(int) { name_ = uniqueName("tessel"); }
  void openWriter() { queue_ = std::make_unique<Queue>(kCapacity, name_); }
  void openReader(int) {
    for (;;) {
      try {
        queue_ = std::make_unique<Queue>(name_);
        return;
      } catch (const std::runtime_error&) {
        std::this_thread::yield();
      }
    }
  }
  void send(const unsigned char* record, std::size_t length) {
    const std::uint64_t index = queue_->reserve(length);
    std::memcpy(&(*queue_)[index], record, length);
    queue_->publish(index, length);
  }
  const unsigned char* receive(int, unsigned char*, std::size_t& length) {
    for (;;) {
      const auto [first, count] = queue_->read(readIndex_);
      if (first != nullptr) {
        length = count;
        return first;
      }
      __builtin_ia32_pause();
    }
  }
  void close() { queue_.reset(); }
  // Records a reader may fall behind before the writer waits: half the ring.
  static std::uint64_t window(std::size_t length) { return kCapacity / length / 2; }
  // Records that touch every page of the ring once; until then a record may land on a page
  // that a process has not touched yet and pay for mapping it.
  static std::uint64_t lapRecords(std::size_t length) { return kCapacity / length + 1; }

 protected:
  using Queue = tessel::TesselQueue<unsigned char>;
  Queue& queue() { return *queue_; }
  std::uint64_t& readIndex() { return readIndex_; }

 private:
  std::string name_;
  std::unique_ptr<Queue> queue_;
  std::uint64_t readIndex_ = 0;
};

// The same ring read the way a client in another process reads it: each record copied out and
// kept only if no writer reached it meanwhile (read_copy), catching up when it looks quiet.
class TesselCopyTransport : public TesselTransport {
 public:
  static constexpr const char* kName = "TesselQueue, copied";

  const unsigned char* receive(int, unsigned char* buffer, std::size_t& length) {
    for (unsigned spins = 0;; ++spins) {
      const std::uint32_t count = queue().read_copy(readIndex(), buffer, lost_);
      if (count != 0) {
        length = count;
        return buffer;
      }
      if (spins % 4096 == 4095) queue().catch_up(readIndex(), lost_);
      __builtin_ia32_pause();
    }
  }

 private:
  std::uint64_t lost_ = 0;
};

// A message queue in shared memory guarded by a process-shared mutex and condition; one
// queue per reader, since a reader takes what it receives away from the others.
class BoostTransport {
 public:
  static constexpr const char* kName = "Boost message_queue";
  static constexpr std::size_t kMessages = 4096;
  static constexpr std::size_t kMaxLength = 1024;

  void prepare(int readers) {
    readers_ = readers;
    base_ = uniqueName("boost");
  }
  void openWriter() {
    for (int i = 0; i < readers_; ++i) {
      boost::interprocess::message_queue::remove(name(i).c_str());
      queues_[i] = std::make_unique<Mq>(boost::interprocess::create_only, name(i).c_str(), kMessages, kMaxLength);
    }
  }
  void openReader(int i) { queues_[i] = std::make_unique<Mq>(boost::interprocess::open_only, name(i).c_str()); }
  void send(const unsigned char* record, std::size_t length) {
    for (int i = 0; i < readers_; ++i) queues_[i]->send(record, length, 0);
  }
  const unsigned char* receive(int i, unsigned char* buffer, std::size_t& length) {
    unsigned int priority = 0;
    queues_[i]->receive(buffer, kMaxLength, length, priority);
    return buffer;
  }
  void close() {
    for (int i = 0; i < readers_; ++i) {
      queues_[i].reset();
      boost::interprocess::message_queue::remove(name(i).c_str());
    }
  }
  static std::uint64_t window(std::size_t) { return kMessages * 4; }  // the queue blocks the writer first
  static std::uint64_t lapRecords(std::size_t) { return kMessages; }

 private:
  using Mq = boost::interprocess::message_queue;
  std::string name(int i) const { return base_ + "_" + std::to_string(i); }
  int readers_ = 0;
  std::string base_;
  std::unique_ptr<Mq> queues_[4];
};

// A Unix-domain packet socket pair per reader, blocking on both ends.
class SocketTransport {
 public:
  static constexpr const char* kName = "Unix socket pair";

  void prepare(int readers) {
    readers_ = readers;
    for (int i = 0; i < readers; ++i) {
      if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds_[i]) != 0) throw std::runtime_error("socketpair");
    }
  }
  void openWriter() {}
  void openReader(int) {}
  void send(const unsigned char* record, std::size_t length) {
    for (int i = 0; i < readers_; ++i) {
      if (::send(fds_[i][0], record, length, 0) != static_cast<ssize_t>(length)) throw std::runtime_error("send");
    }
  }
  const unsigned char* receive(int i, unsigned char* buffer, std::size_t& length) {
    const ssize_t got = ::recv(fds_[i][1], buffer, 1024, 0);
    if (got < 0) throw std::runtime_error("recv");
    length = static_cast<std::size_t>(got);
    return buffer;
  }
  void close() {
    for (int i = 0; i < readers_; ++i) {
      ::close(fds_[i][0]);
      ::close(fds_[i][1]);
    }
  }
  static std::uint64_t window(std::size_t) { return ~std::uint64_t{0}; }  // the socket blocks the writer first
  static std::uint64_t lapRecords(std::size_t) { return 0; }

 private:
  int readers_ = 0;
  int fds_[4][2] = {};
};

}  // namespace bench
