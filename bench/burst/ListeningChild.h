// Starting a server program (p2p-rendezvous or the burst's minimum) for a load program: both
// write a line with "listening" to standard error once their sockets are bound.
#pragma once

#include <string>
#include <vector>

#include "ChildProcess.h"

// Starts argv with its standard error in log and waits for that line. On failure, error says
// why, with the end of the log.
bool StartListening(TChildProcess& proc, const std::vector<std::string>& argv,
                    const std::string& log, std::string& error);
