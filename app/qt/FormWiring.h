// Hands the window's clicks to the client logic's handlers.
#pragma once

class TFrmP2PClient;
class TQtMainWindow;

// The window runs each handler through RunGuarded; form must outlive the window's event loop.
void WireForm(TQtMainWindow& window, TFrmP2PClient& form);
