// Socket addresses and free ports on 127.0.0.1, for the test and benchmark programs.
#pragma once

#include <netinet/in.h>

// 127.0.0.1:port.
sockaddr_in Loopback(int port);
// Binds fd to 127.0.0.1 at a port the kernel picks; that port, or 0 when the bind fails.
int BindLoopback(int fd);
