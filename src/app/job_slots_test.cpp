#include "app/job_slots.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

namespace tvx::app {
namespace {

// Turns come in the order the jobs asked for them, never more at once than
// the limit; a stop ends a wait without a turn and lets the next in line go.
TEST(JobSlots, TurnsInOrderWithinTheLimitAndAStopEndsAWait) {
  JobSlots slots([] { return std::size_t{2}; });
  std::stop_source never;
  auto a = slots.wait_turn(never.get_token());
  auto b = slots.wait_turn(never.get_token());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(slots.running(), 2u);

  std::mutex mutex;
  std::vector<char> order;
  std::vector<std::optional<JobSlots::Turn>> held(2);
  auto waiter = [&](char name, std::size_t ahead, std::optional<JobSlots::Turn>& keep) {
    // In line behind `ahead` others.
    while (slots.waiting() != ahead) std::this_thread::yield();
    return std::thread([&, name] {
      auto turn = slots.wait_turn(never.get_token());
      std::lock_guard lock(mutex);
      order.push_back(name);
      keep = std::move(turn);
    });
  };
  std::thread c = waiter('c', 0, held[0]);
  std::thread d = waiter('d', 1, held[1]);
  std::stop_source cancel;
  while (slots.waiting() != 2) std::this_thread::yield();
  std::optional<bool> e_turn;
  std::thread e([&] { e_turn = slots.wait_turn(cancel.get_token()).has_value(); });
  while (slots.waiting() != 3) std::this_thread::yield();

  cancel.request_stop();
  e.join();
  EXPECT_EQ(e_turn, false);
  EXPECT_EQ(slots.waiting(), 2u);
  EXPECT_EQ(slots.running(), 2u);

  a.reset();
  c.join();
  b.reset();
  d.join();
  EXPECT_EQ(order, (std::vector<char>{'c', 'd'}));
  EXPECT_EQ(slots.running(), 2u);
  held.clear();
  EXPECT_EQ(slots.running(), 0u);
  // A job stopped before it asks gets no turn, even with slots free.
  EXPECT_FALSE(slots.wait_turn(cancel.get_token()).has_value());
  EXPECT_EQ(slots.waiting(), 0u);
}

}  // namespace
}  // namespace tvx::app
