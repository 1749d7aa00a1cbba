// The window's font, Tahoma: the fixed layout is measured in it.
#pragma once

// Makes "Tahoma" available to the application when the system has no font of that name but a
// metric-compatible one is installed (Debian's fonts-wine). Call after QApplication exists.
void EnsureWindowFont();
