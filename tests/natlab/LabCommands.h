// The lab client's input: one command per line, each acting on the form as a user would.
//
//   user <id>      type into edUserID          host <h>    type into edTCPHost
//   tick, untick   set chkTCPActive            msg <text>  type into edMsg (rest of the line)
//   select <row>   select a row of lbUsers     send        press SendMsg
//   sendall        press SendAllMsg            quit        end the program
//   keepalive on|off  let the client keep its paths open, or not (on at start)
//   hold, step,    keep the UI thread from running hand-offs, as a busy UI thread would; run
//   release        those waiting now and stay held; run them again (see LabLoop.h)
#pragma once

#include <string>

#include "ConsoleWindow.h"
#include "LabLoop.h"
#include "uNATClient.h"

// Runs one command line; a failure of the command or its handler is reported as "ERROR| ".
void RunLabCommand(TFrmP2PClient& form, TConsoleWindow& window, TLabLoop& loop,
                   const std::string& line);
