#include "QtWakeUp.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cstdint>
#include <stdexcept>

#include "UiQueue.h"

TQtWakeUp::TQtWakeUp(TUiQueue& queue)
    : queue_(queue), event_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!event_fd_.Valid()) throw std::runtime_error("eventfd failed: the UI queue cannot be woken");
  notifier_ = new QSocketNotifier(event_fd_.Get(), QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, [this] { RunQueue(); });
  // The queue calls this with its lock held: it only writes to the eventfd.
  const int fd = event_fd_.Get();
  queue_.SetWakeUp([fd] {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);  // a full counter still wakes
  });
}

TQtWakeUp::~TQtWakeUp() {
  queue_.SetWakeUp({});
}

void TQtWakeUp::Hold(bool held) {
  notifier_->setEnabled(!held);
}

void TQtWakeUp::RunQueue() {
  std::uint64_t count = 0;
  [[maybe_unused]] const ssize_t n = ::read(event_fd_.Get(), &count, sizeof count);
  try {
    queue_.RunPending();
  } catch (...) {
    // RunPending hands every failure of a call back to its worker; nothing else may escape.
  }
}
