// The receive buffer of the server's UDP socket. Every client registers once, with one small
// datagram, in answer to command 16; in a burst of logins these arrive together while the loop
// is busy, and the kernel drops whatever does not fit the buffer, so a user would never be
// listed.
#pragma once

// The kernel charges each datagram its whole allocation (832 bytes for a registration on
// loopback, measured) against twice the size asked: 4 MiB holds about 10,000 registrations
// unread, a burst of 3,000 with room to spare even while the loop is busy. The default
// (net.core.rmem_default, 208 KiB on Debian) holds 256. Memory is taken only while datagrams
// wait.
inline constexpr int kUdpReceiveBuffer = 4 * 1024 * 1024;

// Asks for bytes with SO_RCVBUFFORCE, which may pass the system's net.core.rmem_max (Debian's
// default is 208 KiB, too small) and works for root or CAP_NET_ADMIN; otherwise with
// SO_RCVBUF, which the kernel caps at rmem_max. Returns the size in force as getsockopt
// reports it (twice what was granted).
int SetUdpReceiveBuffer(int fd, int bytes);
// The size in force, as getsockopt reports it (twice what was granted).
int UdpReceiveBufferSize(int fd);
