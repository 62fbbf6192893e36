#include "ring_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

namespace tessel::net {
namespace {

TEST(RingBuffer, ReservationsBecomeVisibleInReservationOrder) {
  ring_buffer<int> ring(8);
  const auto first = ring.reserve(2);
  const auto second = ring.reserve(1);
  ring.at(second, 0) = 3;
  std::thread late([&] { ring.commit(second); });  // waits for the first reservation
  ring.at(first, 0) = 1;
  ring.at(first, 1) = 2;
  EXPECT_EQ(ring.committed(), 0u);
  ring.commit(first);
  late.join();
  ASSERT_EQ(ring.committed(), 3u);
  EXPECT_EQ(ring[0], 1);
  EXPECT_EQ(ring[1], 2);
  EXPECT_EQ(ring[2], 3);
}

// Several producers push at once into a ring far smaller than what they push; the one
// consumer sees every element once and each producer's elements in the order it pushed them:
// a producer that would lap the consumer waits instead of overwriting an unread element.
TEST(RingBuffer, ManyProducersOneConsumerKeepEachProducersOrder) {
  constexpr std::uint32_t producers = 4;
  constexpr std::uint32_t per_producer = 50000;
  ring_buffer<std::uint32_t> ring(16);
  std::vector<std::thread> threads;
  for (std::uint32_t p = 0; p < producers; ++p) {
    threads.emplace_back([&ring, p] {
      for (std::uint32_t i = 0; i < per_producer; ++i) {
        if (i % 3 == 0) {
          const auto r = ring.reserve(2);
          ring.at(r, 0) = (p << 24) | i;
          ring.at(r, 1) = (p << 24) | (i + 1);
          ring.commit(r);
          ++i;
        } else {
          ring.push((p << 24) | i);
        }
      }
    });
  }
  std::vector<std::uint32_t> next(producers, 0);
  std::uint32_t taken = 0;
  while (taken < producers * per_producer) {
    if (taken == ring.committed()) {
      std::this_thread::yield();
      continue;
    }
    const std::uint32_t value = ring[taken++];
    ring.consumed(taken);
    const std::uint32_t producer = value >> 24;
    ASSERT_LT(producer, producers);
    ASSERT_EQ(value & 0xFFFFFFu, next[producer]) << "producer " << producer;
    ++next[producer];
  }
  for (auto& t : threads) t.join();
  for (std::uint32_t p = 0; p < producers; ++p) EXPECT_EQ(next[p], per_producer);
}

}  // namespace
}  // namespace tessel::net
