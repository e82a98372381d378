#pragma once
// How many cores this process may keep busy, the one figure every thread pool
// is sized from. The machine's core count is not it: a process pinned to a few
// CPUs (taskset, a CI runner, a container's cpuset) or held to a CPU quota
// (a cgroup's cpu.max) that starts a thread per machine core only makes its
// threads wait for each other.

namespace tvx {

// The CPUs of the process's affinity mask, fewer when a cgroup quota allows
// less (rounded up to whole cores); at least 1. Read from the system once.
unsigned usable_cores();

// Makes usable_cores() answer `cores` from now on (0: the system's answer
// again), so that tests and benchmarks can run the pools at a size of their
// choice on any machine. Not for use while pools are being sized elsewhere.
void set_usable_cores(unsigned cores);

namespace detail {

// The cores a quota of `quota` microseconds per `period` allows, rounded up; 0
// when the text holds no quota ("max", or anything unreadable). `cpu_max` is the
// cgroup v2 form "QUOTA PERIOD".
unsigned cores_of_cpu_max(const char* cpu_max);
unsigned cores_of_quota(long long quota, long long period);
// What usable_cores() reads from the system, for the calling thread's mask,
// read afresh.
unsigned read_usable_cores();

}  // namespace detail

}  // namespace tvx
