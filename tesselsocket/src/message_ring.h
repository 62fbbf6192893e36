// A byte ring of variable-length messages from one producer to one consumer.
//
// A message may be written in several parts; the consumer sees it only after its last part,
// all at once. Records never wrap around the end of the buffer: one that would is preceded
// by a filler record, and the consumer skips from the filler to the start of the buffer.
//
// Record layout (a format shared by producer and consumer):
//   offset 0, 1 byte : kind (0 message, 1 invalid message to skip, 2 filler up to the end)
//   offset 1, 4 bytes: payload length, little-endian (message and invalid records)
//   offset 5         : payload
//
// Threading contract:
// - Producer (one thread): write().
// - Consumer (one thread): read() and consume().
// - reset() drops everything. It may overlap write() (that write then fails) but not read()
//   or consume(): call it on the consumer's thread, or while nobody consumes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace tessel::net {

class message_ring {
 public:
  static constexpr std::uint32_t header_size = 5;

  enum class record_kind : std::uint8_t { message = 0, invalid = 1, filler = 2 };

  // Owns a buffer of `size` bytes, a nonzero power of two.
  explicit message_ring(std::uint32_t size);
  // Works on `storage` of `size` bytes, which must outlive the ring.
  message_ring(std::byte* storage, std::uint32_t size);
  message_ring(const message_ring&) = delete;
  message_ring& operator=(const message_ring&) = delete;

  // Producer: appends one part of a message; `remaining` is the number of bytes that later
  // parts of the same message will bring (0 on the last part). Waits, yielding, while the
  // consumer has not yet freed the space. False when the part was refused: empty, a message
  // that could never fit (payload + remaining + header >= capacity), or a reset during the
  // message. A refusal ends the message: the next write starts a new one.
  // Parts whose lengths contradict the announced remaining counts make the whole message
  // invalid; it is then published as a record that the consumer skips.
  bool write(const void* data, std::uint32_t length, std::uint32_t remaining);

  // Consumer: the oldest complete message, or an empty span when there is none. Skips filler
  // and invalid records. The bytes stay reserved, and read() keeps returning the same message,
  // until consume().
  std::span<std::byte> read();

  // Consumer: frees the message that read() returned.
  void consume();

  // Drops every message, complete or in progress.
  void reset();

  // Producer: `handler(context)` runs on the producer's thread when write() starts waiting for
  // space, and again now and then while it waits. A consumer that reads only when told must be
  // told here: the writer that waits has not yet announced its message.
  using wait_handler = void (*)(void* context);
  void set_wait_handler(wait_handler handler, void* context) {
    wait_handler_ = handler;
    wait_context_ = context;
  }

  std::uint32_t capacity() const { return capacity_; }

 private:
  bool wait_for_space(std::uint32_t position, std::uint32_t length, std::uint32_t generation);
  void publish(std::uint32_t length);
  void drop_message() { in_progress_ = false; }

  std::unique_ptr<std::byte[]> owned_;
  wait_handler wait_handler_ = nullptr;
  void* wait_context_ = nullptr;
  std::byte* const buffer_;
  const std::uint32_t capacity_;
  const std::uint32_t mask_;

  // Producer's state of the message in progress.
  bool in_progress_ = false;
  bool invalid_ = false;
  std::uint32_t cursor_ = 0;  // next byte to write (unmasked)
  std::uint32_t begin_ = 0;   // start of the message's record (unmasked)
  std::uint32_t total_ = 0;   // the record's size, header included
  std::uint32_t remaining_ = 0;
  std::uint32_t message_generation_ = 0;

  // Consumer's state.
  std::uint32_t read_position_ = 0;  // unmasked
  std::uint32_t pending_ = 0;        // size of the record read() returned, 0 when none

  std::atomic<std::uint32_t> generation_{0};
  alignas(64) std::atomic<std::uint32_t> committed_{0};   // end of published records (unmasked)
  std::atomic<std::uint32_t> reserved_{0};                // end of reserved space (unmasked)
  alignas(64) std::atomic<std::uint32_t> read_index_{0};  // consumer's freed position (unmasked)
  alignas(64) std::atomic<bool> busy_{false};
  std::atomic<bool> paused_{false};
};

}  // namespace tessel::net
