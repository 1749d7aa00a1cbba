// CPU time of another process, to the nanosecond: the sum of its threads' run time as the
// scheduler counts it (/proc/PID/task/*/schedstat). /proc/PID/stat counts in 10 ms ticks, too
// coarse for a burst that costs a server a few tens of milliseconds.
#pragma once

#include <sys/types.h>

// Seconds on a CPU of the live threads of pid; negative when it cannot be read.
double ProcessCpuSeconds(pid_t pid);
