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

// How each pool is sized from that figure: every pool that depends on it
// takes its size from one of these rules. Each rule takes the cores to size
// for: usable_cores() unless a test names a figure.

// Workers of the command run time, which answer the quick commands
// (validations, cancels) and start the long jobs, whose waits run on threads
// of their own: one per core, at least four, so that a few quick commands
// sent together, each reading a file's header, are answered side by side.
unsigned command_workers(unsigned cores = usable_cores());

// Threads decoding the input ahead of a consumer that writes (a conversion's
// write step, a classification's write pass): all but the core the consumer
// keeps, and at least one, so that decoding goes on beside it even on one
// core. At most six: the consumer takes the blocks one at a time, in file
// order, and the writer's own pools need the other cores.
unsigned decoding_threads(unsigned cores = usable_cores());

// Threads decoding an input for a scan that has the process to itself (the
// bounds scans before a conversion's write step, a classification's first
// read): the consumer only folds each block into a sum, so every core decodes.
// At most eight: each holds a decoder, and a transformer when reprojecting.
unsigned scan_decoding_threads(unsigned cores = usable_cores());

// Threads placing points beside the writer's own, for inputs large enough to
// be placed side by side: one fewer than the cores, since the writer's thread
// places the levels above the subtrees and hands every other point to a
// worker; none on one core, where handing over would only cost. At most
// seven: every point passes through the writer's thread, which more workers
// would only wait on.
unsigned placement_threads(unsigned cores = usable_cores());

// Threads coding chunks beside the one that hands them on in order (which
// codes too): two fewer than the cores, since the writer's thread goes on
// placing points while a batch is coded and the sequencer keeps a core; none
// on two cores or fewer; at most six, seven coding threads with the sequencer.
unsigned chunk_coding_threads(unsigned cores = usable_cores());

// Threads, the writer's included, freeing the cells of the nodes a large flush
// wrote out (the writer frees a small flush's alone): one per core, at most
// eight. They run only while the writer waits for them, one group of subtrees
// each.
unsigned cell_release_threads(unsigned cores = usable_cores());

// How many long jobs (conversions and classifications) run at once; the
// others wait their turn. A conversion keeps about four cores busy while it
// writes (measured: five of eight on average over a 20 million point input)
// and holds about 400 MB until it ends (the writer's 128 MiB budget, the
// points decoded ahead, the coding buffers). Jobs beyond a quarter of the
// cores only share the same cores out, each holding its memory for longer;
// and each is given 1 GiB of the memory the process may use, the heap's growth
// around it included. At least one.
unsigned long_jobs_at_once();

namespace detail {

// long_jobs_at_once() for these figures.
unsigned long_jobs_for(unsigned cores, unsigned long long memory_bytes);
// The memory the process may use: the machine's, less when a cgroup limit
// (memory.max, on the way up to the root) allows less. Read afresh.
unsigned long long read_usable_memory();
// The bytes of a cgroup v2 memory.max text; 0 for "max" or anything unreadable.
unsigned long long bytes_of_memory_max(const char* memory_max);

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
