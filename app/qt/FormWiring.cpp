#include "FormWiring.h"

#include "QtMainWindow.h"
#include "uNATClient.h"

void WireForm(TQtMainWindow& window, TFrmP2PClient& form) {
  window.OnRecvMsgDelClick = [&form] { form.BtnRecvMsgDelClick(); };
  window.OnTCPActiveClick = [&form] { form.chkTCPActiveClick(); };
  window.OnSendAllMsgClick = [&form] { form.BtnSendAllMsgClick(); };
  window.OnSendMsgClick = [&form] { form.BtnSendMsgClick(); };
  form.TCPClient().OnConnectWait = [&window] { return window.ConnectWait(); };
}
