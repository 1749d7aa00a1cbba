/*
 * Sums the on-CPU time of a process's threads from one scheduler file per task under /proc.
 */
#include "ProcessCpu.h"

#include <dirent.h>

#include <cstdio>
#include <string>

double ProcessCpuSeconds(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (dir == nullptr) return -1;
  unsigned long long total_ns = 0;
  bool any = false;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    // First field: time on a CPU in nanoseconds.
    std::FILE* f = std::fopen((tasks + "/" + e->d_name + "/schedstat").c_str(), "r");
    // A thread may end between the listing and this open; it is then left out.
    if (f == nullptr) continue;
    unsigned long long ns = 0;
    if (std::fscanf(f, "%llu", &ns) == 1) {
      total_ns += ns;
      any = true;
    }
    std::fclose(f);
  }
  ::closedir(dir);
  // Keeps "nothing readable" apart from a true zero.
  return any ? static_cast<double>(total_ns) * 1e-9 : -1;
}
