// The lock that marks a user of lbUsers whose messages are sealed end to end.
#pragma once

#include <QIcon>

// One row of lbUsers is 13 pixels high: the lock fills it but for a pixel above and below.
inline constexpr int kLockIconSize = 11;

// Drawn rather than taken from a theme, so it is the same on every desktop (and offscreen).
QIcon LockIcon();
