#!/usr/bin/env python3
# Churn against the real p2p-rendezvous program on loopback: N users listed, one watcher that
# reads everything, one reader at 20 kB/s (4 KiB receive buffer), one connection that logs in,
# registers and leaves every 50 ms. Prints what the watcher receives and whether the slow
# reader stays.  usage: set_churn.py SERVER_BINARY [USERS] [SECONDS]
import os, re, select, socket, struct, subprocess, sys, threading, time

binary = sys.argv[1]
N = int(sys.argv[2]) if len(sys.argv) > 2 else 300
SECONDS = float(sys.argv[3]) if len(sys.argv) > 3 else 45
SLOW_RATE = 20_000

log = open(os.environ.get('CHURN_SERVER_LOG', '/dev/null'), 'w')
srv = subprocess.Popen([binary, '--tcp-port', '0', '--udp-port', '0', '--bind', '127.0.0.1',
                        '--relay=off'], stderr=subprocess.PIPE, text=True)
tcp = udp = None
while tcp is None:
    line = srv.stderr.readline()
    log.write(line)
    m = re.search(r'listening on TCP [\d.]+:(\d+), UDP [\d.]+:(\d+)', line)
    if m:
        tcp, udp = int(m.group(1)), int(m.group(2))
threading.Thread(target=lambda: [log.write(l) for l in srv.stderr], daemon=True).start()


def frame(cmd, uid, payload=b''):
    u = uid.encode()
    return bytes([cmd, len(u)]) + u.ljust(10, b'\0') + struct.pack('<i', len(payload)) + payload


def recv_exact(s, n):
    b = b''
    while len(b) < n:
        c = s.recv(n - len(b))
        if not c:
            raise EOFError
        b += c
    return b


def login(uid, rcvbuf=0):
    s = socket.socket()
    s.settimeout(5)
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.connect(('127.0.0.1', tcp))
    s.sendall(frame(0, uid, b'127.0.0.1'))
    h = recv_exact(s, 16)
    assert h[0] == 16, h
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u.bind(('127.0.0.1', 0))
    u.sendto(('$20,' + uid).encode(), ('127.0.0.1', udp))
    return s, u


users = [login('user%d' % i, 4096 if i == 1 else 0) for i in range(N)]
stop = False


def drain():
    socks = [s for s, _ in users[2:]]
    for s in socks:
        s.setblocking(False)
    while not stop:
        r, _, _ = select.select(socks, [], [], 0.1)
        for s in r:
            try:
                s.recv(1 << 20)
            except BlockingIOError:
                pass


slow_dropped = None
t_start = None


def slow():
    global slow_dropped
    s = users[1][0]
    s.settimeout(0.2)
    start = time.monotonic()
    read = 0
    while not stop:
        try:
            c = s.recv(4096)
        except socket.timeout:
            continue
        except OSError:
            c = b''
        if not c:
            slow_dropped = time.monotonic()
            return
        read += len(c)
        time.sleep(max(0.0, start + read / SLOW_RATE - time.monotonic()))


sets = []  # (time, frame bytes)


def watch():
    s = users[0][0]
    buf = b''
    while not stop:
        r, _, _ = select.select([s], [], [], 0.1)
        if not r:
            continue
        c = s.recv(1 << 20)
        if not c:
            return
        buf += c
        while len(buf) >= 16:
            size = struct.unpack('<i', buf[12:16])[0]
            if len(buf) < 16 + size:
                break
            if buf[0] == 17:
                sets.append((time.monotonic(), 16 + size))
            buf = buf[16 + size:]


churns = 0


def churn():
    global churns
    n = 0
    start = time.monotonic()
    while not stop:
        try:
            s, u = login('c%d' % n)
            time.sleep(0.045)  # listed for most of each 50 ms, as in the attack
            s.close()
            u.close()
            churns += 1
        except Exception:
            pass
        n += 1
        time.sleep(max(0.0, start + n * 0.05 - time.monotonic()))


threads = [threading.Thread(target=f) for f in (drain, slow, watch)]
for t in threads:
    t.start()
time.sleep(3)  # every user listed and its sets read
cpu0 = sum(int(x) for x in open('/proc/%d/stat' % srv.pid).read().split(')')[1].split()[11:13])
t_start = time.monotonic()
ct = threading.Thread(target=churn)
ct.start()
time.sleep(SECONDS)
stop = True
t_end = time.monotonic()
cpu1 = sum(int(x) for x in open('/proc/%d/stat' % srv.pid).read().split(')')[1].split()[11:13])
ct.join()
for t in threads:
    t.join()
srv.terminate()
srv.wait()

span = t_end - t_start
during = [(t, b) for t, b in sets if t_start <= t < t_end]
late = [(t, b) for t, b in during if t >= t_start + 10]
print('binary %s, %d users, %.0f s of churn, %d churns (%.1f/s)' % (binary, N, span, churns,
                                                                    churns / span))
print('watcher: %d sets, %.2f sets/s, %.0f bytes/s over the churn; %.0f bytes/s from 10 s on; '
      'largest set %d bytes' % (len(during), len(during) / span,
                                sum(b for _, b in during) / span,
                                sum(b for _, b in late) / (span - 10),
                                max((b for _, b in during), default=0)))
print('slow reader (20 kB/s): %s' % ('dropped after %.1f s of churn' % (slow_dropped - t_start)
                                      if slow_dropped else 'still connected'))
print('server CPU during the churn: %.1f%% of a core' % ((cpu1 - cpu0) / os.sysconf('SC_CLK_TCK')
                                                           / span * 100))
