/*
 * Works out how many cores and how much memory this process may use on Linux, and sizes every pool
 * from the core figure. The core figure is the smaller of the affinity mask's CPU count and the
 * tightest CPU quota on the cgroup path up to the root. That quota comes from v2 cpu.max or v1 cfs
 * files; the result is at least 1 and is cached once. set_usable_cores overrides it through an
 * atomic. Memory is physical pages times page size, capped by the tightest v2 memory.max.
 * long_jobs_at_once reads it once and combines it with the core figure.
 */
#include "common/cpu_budget.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace tvx {

namespace detail {

// Rounds up to whole cores: 150000 per 100000 gives 2 and 50000 per 100000 gives 1; the cap of
// 65536 keeps a huge quota within unsigned. A quota or period at or below zero, such as v1's -1,
// means none.
unsigned cores_of_quota(long long quota, long long period) {
  if (quota <= 0 || period <= 0) return 0;
  return static_cast<unsigned>(std::min<long long>((quota + period - 1) / period, 1 << 16));
}

unsigned cores_of_cpu_max(const char* cpu_max) {
  long long quota = 0;
  long long period = 0;
  if (std::sscanf(cpu_max, "%lld %lld", &quota, &period) != 2) return 0;  // "max ..."
  return cores_of_quota(quota, period);
}

}  // namespace detail

namespace {

std::string first_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (in) std::getline(in, line);
  return line;
}

// 0 stands for no limit, so it only loses to a nonzero figure.
unsigned min_nonzero(unsigned a, unsigned b) { return a == 0 ? b : b == 0 ? a : std::min(a, b); }

// The tightest quota on the way from the process's cgroup up to the root: a
// parent's quota holds for its children too. 0 when none is set.
unsigned cgroup_quota_cores() {
  std::ifstream self("/proc/self/cgroup");
  std::string line;
  std::string v2_path;
  std::string v1_path;
  bool v2 = false;
  bool v1 = false;
  while (std::getline(self, line)) {
    // "ID:CONTROLLERS:PATH"; v2's unified hierarchy is "0::PATH".
    const auto first = line.find(':');
    const auto second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    // Empty controllers mark the v2 unified line, such as 0::/a/b; a v1 line such as
    // 4:cpu,cpuacct:/a/b gives the path for the cpu controller.
    if (controllers.empty()) {
      v2 = true;
      v2_path = path;
    }
    std::stringstream list(controllers);
    for (std::string c; std::getline(list, c, ',');) {
      if (c == "cpu") {
        v1 = true;
        v1_path = path;
      }
    }
  }
  unsigned cores = 0;
  // Walks from the full path to the mount itself: /a/b reads base/a/b, then base/a, then base. A
  // missing file reads as an empty line and counts as no quota.
  auto walk_up = [&](const std::string& base, std::string path, auto&& read) {
    for (;;) {
      cores = min_nonzero(cores, read(base + path));
      if (path.empty() || path == "/") break;
      const auto slash = path.find_last_of('/');
      path = slash == std::string::npos ? std::string() : path.substr(0, slash);
    }
  };
  if (v2) {
    walk_up("/sys/fs/cgroup", v2_path, [](const std::string& dir) {
      return detail::cores_of_cpu_max(first_line(dir + "/cpu.max").c_str());
    });
  }
  if (v1) {
    // v1 mounts the cpu controller under either name; the absent one only reads zeros.
    for (const char* mount : {"/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpu,cpuacct"}) {
      walk_up(mount, v1_path, [](const std::string& dir) {
        const std::string quota = first_line(dir + "/cpu.cfs_quota_us");
        const std::string period = first_line(dir + "/cpu.cfs_period_us");
        if (quota.empty() || period.empty()) return 0u;
        return detail::cores_of_quota(std::atoll(quota.c_str()), std::atoll(period.c_str()));
      });
    }
  }
  return cores;
}

unsigned affinity_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  // More CPUs than a cpu_set_t holds, or no answer: the machine's count.
  return std::thread::hardware_concurrency();
}

unsigned system_cores() {
  // Read on the first call only; a function-local static's initialisation is thread-safe.
  static const unsigned cores = detail::read_usable_cores();
  return cores;
}

// The figure set by set_usable_cores; 0 means none was set.
std::atomic<unsigned> chosen{0};

}  // namespace

unsigned detail::read_usable_cores() {
  return std::max(1u, min_nonzero(affinity_cores(), cgroup_quota_cores()));
}

unsigned usable_cores() {
  const unsigned c = chosen.load(std::memory_order_relaxed);
  return c != 0 ? c : system_cores();
}

void set_usable_cores(unsigned cores) { chosen.store(cores, std::memory_order_relaxed); }

unsigned command_workers(unsigned cores) { return std::max(cores, 4u); }

// Each rule clamps before subtracting, so the result cannot wrap below zero: this one gives 1 on
// one core and 6 from seven cores up.
unsigned decoding_threads(unsigned cores) { return std::clamp(cores, 2u, 7u) - 1; }

unsigned scan_decoding_threads(unsigned cores) { return std::clamp(cores, 1u, 8u); }

unsigned placement_threads(unsigned cores) { return std::clamp(cores, 1u, 8u) - 1; }

// Two cores or fewer give 0, eight or more give 6.
unsigned chunk_coding_threads(unsigned cores) { return std::clamp(cores, 2u, 8u) - 2; }

unsigned cell_release_threads(unsigned cores) { return std::clamp(cores, 1u, 8u); }

namespace {

constexpr unsigned kCoresPerLongJob = 4;
constexpr unsigned long long kMemoryPerLongJob = 1ull << 30;

// The tightest cgroup v2 memory.max from the process's cgroup up to the
// root; 0 when none is set.
unsigned long long cgroup_memory_limit() {
  std::ifstream self("/proc/self/cgroup");
  std::string line;
  while (std::getline(self, line)) {
    // Only the v2 unified line counts: v1 memory limits are not read, and the first such line ends
    // the search.
    if (line.rfind("0::", 0) != 0) continue;
    std::string path = line.substr(3);
    unsigned long long limit = 0;
    for (;;) {
      const unsigned long long here =
          detail::bytes_of_memory_max(first_line("/sys/fs/cgroup" + path + "/memory.max").c_str());
      // A file reading max, or missing, gives 0 and leaves the limit as it was.
      if (here != 0 && (limit == 0 || here < limit)) limit = here;
      if (path.empty() || path == "/") break;
      const auto slash = path.find_last_of('/');
      path = slash == std::string::npos ? std::string() : path.substr(0, slash);
    }
    return limit;
  }
  return 0;
}

}  // namespace

unsigned long long detail::bytes_of_memory_max(const char* memory_max) {
  unsigned long long bytes = 0;
  if (std::sscanf(memory_max, "%llu", &bytes) != 1) return 0;  // "max"
  return bytes;
}

unsigned long long detail::read_usable_memory() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGE_SIZE);
  const unsigned long long machine =
      pages > 0 && page > 0
          ? static_cast<unsigned long long>(pages) * static_cast<unsigned long long>(page)
          : 0;
  const unsigned long long limit = cgroup_memory_limit();
  // A failed sysconf leaves only the cgroup limit, which may itself be 0, meaning unknown.
  if (machine == 0) return limit;
  return limit == 0 ? machine : std::min(machine, limit);
}

unsigned detail::long_jobs_for(unsigned cores, unsigned long long memory_bytes) {
  const unsigned by_cores = cores / kCoresPerLongJob;
  // Unknown memory does not bound it.
  const unsigned long long by_memory =
      memory_bytes == 0 ? by_cores : memory_bytes / kMemoryPerLongJob;
  return std::max(1u, static_cast<unsigned>(std::min<unsigned long long>(by_cores, by_memory)));
}

unsigned long_jobs_at_once() {
  // Memory is read once, but the cores are asked on each call, so set_usable_cores changes the
  // answer.
  static const unsigned long long memory = detail::read_usable_memory();
  return detail::long_jobs_for(usable_cores(), memory);
}

}  // namespace tvx
