// The check box's indicator and caption spacing, fitted to the window's fixed layout.
#pragma once

class QCheckBox;

// The layout gives chkTCPActive 97 pixels for a 13-pixel box, 4 pixels of spacing and its
// caption. Qt's own styles draw a larger box with wider spacing (104 pixels in all for
// "TCPClient Active" in Fusion), which cuts the caption's end off. Gives the check box a style
// that draws like the application's but with the layout's metrics; the box keeps its place
// and size.
void FitCheckBoxToLayout(QCheckBox& box);
