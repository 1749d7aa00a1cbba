// p2p-bench-startup: starts a Qt program on the X display in $DISPLAY and measures the time
// from the start of the process to the map of its first top-level window, and its peak memory
// (VmHWM) once the window has had time to paint. Then it stops the program. Prints one JSON
// object.
//   p2p-bench-startup PROGRAM [ARGS...]
#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"

namespace {

// Bounds a program that never shows its window.
constexpr auto kMapWait = std::chrono::seconds(20);
// After the map, time for the first paint before the peak memory is read.
constexpr auto kSettle = std::chrono::milliseconds(500);

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: p2p-bench-startup PROGRAM [ARGS...]\n");
    return 2;
  }
  xcb_connection_t* x = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(x)) {
    std::fprintf(stderr, "p2p-bench-startup: cannot open the X display '%s'\n",
                 std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "");
    return 1;
  }
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(x)).data;
  const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
  xcb_change_window_attributes(x, screen->root, XCB_CW_EVENT_MASK, &mask);
  xcb_flush(x);

  ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  std::vector<std::string> args(argv + 1, argv + argc);
  TChildProcess program;
  const auto start = std::chrono::steady_clock::now();
  if (!program.Start(args, "")) {
    std::fprintf(stderr, "p2p-bench-startup: cannot start %s\n", argv[1]);
    return 1;
  }
  double seconds = -1;
  const int fd = xcb_get_file_descriptor(x);
  while (seconds < 0 && std::chrono::steady_clock::now() - start < kMapWait && program.Running()) {
    std::unique_ptr<xcb_generic_event_t, decltype(&std::free)> ev(xcb_poll_for_event(x),
                                                                  &std::free);
    if (!ev) {
      fd_set set;
      FD_ZERO(&set);
      FD_SET(fd, &set);
      timeval tv{0, 10000};
      ::select(fd + 1, &set, nullptr, nullptr, &tv);
      continue;
    }
    if ((ev->response_type & 0x7f) != XCB_MAP_NOTIFY) continue;
    const auto* map = reinterpret_cast<const xcb_map_notify_event_t*>(ev.get());
    if (map->override_redirect) continue;  // menus and tool tips, not the window
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  if (seconds < 0) {
    std::fprintf(stderr, "p2p-bench-startup: %s mapped no window within 20 s\n", argv[1]);
    return 1;
  }
  std::this_thread::sleep_for(kSettle);
  const long peak = PeakRssKiB(program.Pid());
  program.Stop();
  xcb_disconnect(x);
  std::printf("{\"seconds\": %.6f, \"peak_kib\": %ld}\n", seconds, peak);
  return 0;
}
