// Hands the window's clicks to the client logic's handlers.
#pragma once

class TFrmP2PClient;
class TQtMainWindow;
class TQtWakeUp;

// The window runs each handler through RunGuarded; form must outlive the window's event loop.
// During a connect the window gets its turns between the connect's slices with wake_up held,
// so handed-off work still waits for the connect.
void WireForm(TQtMainWindow& window, TFrmP2PClient& form, TQtWakeUp& wake_up);
