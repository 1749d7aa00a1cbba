/*
 * Fills the window's click hooks with calls to the form, and the TCP client's connect hook with a
 * turn of the window.
 */
#include "FormWiring.h"

#include "QtMainWindow.h"
#include "QtWakeUp.h"
#include "uNATClient.h"

void WireForm(TQtMainWindow& window, TFrmP2PClient& form, TQtWakeUp& wake_up) {
  window.OnRecvMsgDelClick = [&form] { form.BtnRecvMsgDelClick(); };
  window.OnTCPActiveClick = [&form] { form.chkTCPActiveClick(); };
  window.OnSendAllMsgClick = [&form] { form.BtnSendAllMsgClick(); };
  window.OnSendMsgClick = [&form] { form.BtnSendMsgClick(); };
  window.OnMarkVerified = [&form](int row, bool verified) {
    form.MarkVerifiedClick(row, verified);
  };
  form.TCPClient().OnConnectWait = [&window, &wake_up] {
    wake_up.Hold(true);
    // Kept in a variable so the hold ends before the answer is returned.
    const bool go_on = window.ConnectWait();
    wake_up.Hold(false);
    return go_on;
  };
}
