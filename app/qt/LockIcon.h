// The marks of lbUsers' rows: a lock for a user whose messages are sealed end to end, the lock
// with a tick once the users compared their safety code, a warning sign when the user's
// identity key is not the one remembered.
#pragma once

#include <QIcon>

// One row of lbUsers is 13 pixels high: a mark fills it but for a pixel above and below.
inline constexpr int kLockIconSize = 11;

// Drawn rather than taken from a theme, so they are the same on every desktop (and offscreen).
QIcon LockIcon();
QIcon VerifiedIcon();
QIcon ChangedKeyIcon();
