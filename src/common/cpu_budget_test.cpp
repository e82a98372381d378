#include "common/cpu_budget.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <string>
#include <thread>

namespace tvx {
namespace {

TEST(CpuBudget, QuotasRoundUpToWholeCores) {
  const struct {
    const char* cpu_max;
    unsigned cores;
  } cases[] = {
      {"max 100000", 0},    {"200000 100000", 2},   {"150000 100000", 2}, {"50000 100000", 1},
      {"100000 100000", 1}, {"0 100000", 0},        {"-1 100000", 0},     {"", 0},
      {"garbage", 0},       {"800000 100000\n", 8},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::cores_of_cpu_max(c.cpu_max), c.cores) << c.cpu_max;
  // cgroup v1 writes -1 for no quota.
  EXPECT_EQ(detail::cores_of_quota(-1, 100000), 0u);
  EXPECT_EQ(detail::cores_of_quota(300000, 100000), 3u);
  EXPECT_EQ(detail::cores_of_quota(300000, 0), 0u);
}

TEST(CpuBudget, FollowsTheAffinityMask) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
  const unsigned allowed = static_cast<unsigned>(CPU_COUNT(&all));
  EXPECT_LE(detail::read_usable_cores(), allowed);
  EXPECT_GE(detail::read_usable_cores(), 1u);
  // A thread pinned to one CPU may keep one core busy, whatever the machine has.
  unsigned pinned = 0;
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &all)) {
        CPU_SET(cpu, &one);
        break;
      }
    }
    if (sched_setaffinity(0, sizeof(one), &one) == 0) pinned = detail::read_usable_cores();
  }).join();
  EXPECT_EQ(pinned, 1u);
}

// A long job per four cores, and per GiB of memory, whichever allows fewer;
// always one.
TEST(CpuBudget, LongJobsAtOnce) {
  constexpr unsigned long long GiB = 1ull << 30;
  const struct {
    unsigned cores;
    unsigned long long memory;
    unsigned jobs;
  } cases[] = {
      {1, 16 * GiB, 1},  {2, 16 * GiB, 1}, {4, 16 * GiB, 1}, {7, 16 * GiB, 1}, {8, 16 * GiB, 2},
      {32, 16 * GiB, 8}, {32, 3 * GiB, 3}, {32, GiB / 2, 1}, {8, 0, 2},  // memory unknown
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::long_jobs_for(c.cores, c.memory), c.jobs) << c.cores << " " << c.memory;
  }
  EXPECT_EQ(detail::bytes_of_memory_max("max\n"), 0u);
  EXPECT_EQ(detail::bytes_of_memory_max("4294967296\n"), 4 * GiB);
  EXPECT_EQ(detail::bytes_of_memory_max(""), 0u);
  const unsigned long long memory = detail::read_usable_memory();
  EXPECT_GT(memory, 0u);
  set_usable_cores(8);
  EXPECT_EQ(long_jobs_at_once(), detail::long_jobs_for(8, memory));
  set_usable_cores(0);
}

TEST(CpuBudget, ChosenCountWinsUntilCleared) {
  const unsigned system = usable_cores();
  set_usable_cores(3);
  EXPECT_EQ(usable_cores(), 3u);
  set_usable_cores(0);
  EXPECT_EQ(usable_cores(), system);
}

// Every pool's size for a range of budgets: each keeps the cores its
// neighbours need, none runs on a budget too small for it to help, and none
// grows past its cap on a large machine.
TEST(CpuBudget, EachPoolIsSizedFromTheBudget) {
  const struct {
    unsigned cores;
    unsigned command, decoding, scan_decoding, placement, chunk_coding, cell_release;
  } cases[] = {
      {1, 4, 1, 1, 0, 0, 1}, {2, 4, 1, 2, 1, 0, 2}, {3, 4, 2, 3, 2, 1, 3}, {4, 4, 3, 4, 3, 2, 4},
      {7, 7, 6, 7, 6, 5, 7}, {8, 8, 6, 8, 7, 6, 8}, {9, 9, 6, 8, 7, 6, 8}, {64, 64, 6, 8, 7, 6, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.cores) + " cores");
    EXPECT_EQ(command_workers(c.cores), c.command);
    EXPECT_EQ(decoding_threads(c.cores), c.decoding);
    EXPECT_EQ(scan_decoding_threads(c.cores), c.scan_decoding);
    EXPECT_EQ(placement_threads(c.cores), c.placement);
    EXPECT_EQ(chunk_coding_threads(c.cores), c.chunk_coding);
    EXPECT_EQ(cell_release_threads(c.cores), c.cell_release);
  }
  // Unless told otherwise, each sizes for the budget.
  set_usable_cores(3);
  EXPECT_EQ(placement_threads(), 2u);
  EXPECT_EQ(chunk_coding_threads(), 1u);
  set_usable_cores(0);
}

}  // namespace
}  // namespace tvx
