#!/usr/bin/env python3
"""Runs the benchmark suite and writes docs/performance.md.

Every figure is measured against its reference in the same run: the two are run alternately
(subject first in even runs, reference first in odd ones), each run in a process of its own,
and reported as median (min-max) over the runs. A ratio is the median of the per-run ratios
of each subject run to the reference run beside it.

    python3 bench/run_bench.py --build build/dev --out docs/performance.md [--runs 5]

With --only SECTION,... only those sections run; the rest of an existing page is kept.
"""

import argparse
import datetime
import json
import os
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

# A process that runs longer than this has hung: it is killed and the figure fails.
PROCESS_TIMEOUT_S = 240
# The round trip's server binds the clients' fixed UDP port 22015, shared by all worktrees.
PORT_LOCK = "/tmp/p2p-test.lock"
PORT_LOCK_WAIT_S = 300
LOCK_BUSY = 75  # flock's exit status when the wait runs out (-E)
# The relay sections run for minutes per run (a soak is a minute of load by itself): fewer runs
# than the quick figures keep them to a few minutes each.
RELAY_RUNS_DEFAULT = 3
SOAK_SECONDS_DEFAULT = 60
# The probe pair alone has nothing that changes over time: three windows show its spread.
SOAK_REFERENCE_S = 30
RELAY_SCALE_USERS = (200, 1000)
RELAY_PAIRS = (50, 200)
# Per user: about a voice call's packet rate, small datagrams; under the relay's per-user
# budget (50 datagrams/s) so that it forwards all of them.
PAIRS_RATE = 40
PAIRS_SIZE = 100
PAIRS_SECONDS = 8
# The stream under loss: enough messages that 1 % loss drops about twenty of them, short enough
# that the private stream (a few hundred messages a second) takes seconds.
LOSSY_MESSAGES = 2000
LOSSY_LOSSES = (1, 5)


class Failure(Exception):
    pass


def run(cmd, env=None):
    """Runs cmd; returns its standard output. Raises Failure with the reason."""
    try:
        p = subprocess.run(cmd, capture_output=True, text=True, timeout=PROCESS_TIMEOUT_S, env=env)
    except subprocess.TimeoutExpired:
        raise Failure(f"{os.path.basename(cmd[0])} did not end within {PROCESS_TIMEOUT_S} s")
    except FileNotFoundError:
        raise Failure(f"{cmd[0]} not found (build the dev preset first)")
    if p.returncode == LOCK_BUSY:
        raise Failure(f"{PORT_LOCK} was not free within {PORT_LOCK_WAIT_S} s (tests of other "
                      "worktrees hold it); run make bench again later")
    if p.returncode != 0:
        tail = (p.stderr.strip() or p.stdout.strip())[-600:]
        raise Failure(f"{os.path.basename(cmd[0])} exited with {p.returncode}: {tail}")
    return p.stdout


def gbench(binary, name, env=None, prefix=()):
    """Runs the Google Benchmark benchmarks matching name.

    Returns {name/arg: (wall seconds, process CPU seconds) per iteration, raw entry}."""
    cmd = list(prefix) + [binary, f"--benchmark_filter={name}", "--benchmark_format=json"]
    data = json.loads(run(cmd, env))
    out = {}
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
    for b in data["benchmarks"]:
        if b.get("error_occurred"):
            raise Failure(f"{b['name']}: {b.get('error_message', 'failed')}")
        key = b.get("run_name", b["name"]).split("/iterations")[0]
        out[key] = (b["real_time"] * scale[b["time_unit"]], b["cpu_time"] * scale[b["time_unit"]],
                    b)
    if not out:
        raise Failure(f"no benchmark matched {name} in {binary}")
    return out


def interleave(runs, subject, reference):
    """Runs subject() and reference() alternately; two lists of their results."""
    s, r = [], []
    for i in range(runs):
        if i % 2 == 0:
            s.append(subject())
            r.append(reference())
        else:
            r.append(reference())
            s.append(subject())
    return s, r


def wall_and_cpu(subject, reference):
    """Splits (wall, CPU) results of both sides: subject and reference wall times, then CPU."""
    return ([x[0] for x in subject], [x[0] for x in reference],
            [x[1] for x in subject], [x[1] for x in reference])


def stat(values, fmt):
    values = [v for v in values if v is not None]
    if not values:
        return "n/a"
    return f"{fmt(statistics.median(values))} ({fmt(min(values))}–{fmt(max(values))})"


def ratio(subject, reference, invert=False):
    pairs = [(a / b if not invert else b / a) for a, b in zip(subject, reference) if a and b]
    return stat(pairs, lambda v: f"{v:.2f}") if pairs else "n/a"


def ms(v):
    return f"{v * 1e3:.1f} ms"


def us(v):
    return f"{v * 1e6:.1f} µs"


def mib(kib):
    return f"{kib / 1024:.1f} MiB"


def mb(b):
    return f"{b / 1e6:.1f} MB"


class Suite:
    def __init__(self, args):
        self.build = args.build
        self.runs = args.runs
        self.sections = []
        self.failed = []
        self.relay_runs = args.relay_runs
        self.soak_seconds = args.soak_seconds

    def bin(self, *path):
        return os.path.join(self.build, *path)

    def rel(self, cmd):
        return " ".join(cmd)

    def section(self, title, body):
        self.sections.append((title, f"## {title}\n\n{body}\n"))

    def attempt(self, title, fn):
        started = time.monotonic()
        print(f"bench: {title} ...", flush=True)
        try:
            body = fn()
        except Failure as e:
            self.failed.append(title)
            body = f"**Failed:** {e}"
            print(f"bench: {title} FAILED: {e}", file=sys.stderr, flush=True)
        self.section(title, body)
        print(f"bench: {title} done in {time.monotonic() - started:.0f} s", flush=True)

    # Datagrams to screen ------------------------------------------------------------------
    def screen(self):
        b = self.bin("bench", "screen_bench")
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
        lines = 2000
        sp, rp = interleave(
            self.runs,
            lambda: gbench(b, "^BM_ScreenRealWindow/", env)[f"BM_ScreenRealWindow/{lines}"],
            lambda: gbench(b, "^BM_ScreenBareLoop/", env)[f"BM_ScreenBareLoop/{lines}"])
        s, r, sc, rc = wall_and_cpu(sp, rp)
        return (
            f"{lines} datagrams from a listed peer until the last line is in `mmoUDPMsg` and painted, "
            "offscreen (`QT_QPA_PLATFORM=offscreen`). Subject: the real window (`TQtMainWindow` with "
            "the real `TFrmP2PClient`, logged in to a stand-in server whose set lists the peer). "
            "Reference: a bare Qt loop, a socket notifier reading one datagram per wake-up and "
            "`appendPlainText` into a `QPlainTextEdit` of the same size, font and scroll bars. The "
            "sender keeps at most 64 lines unshown so that the kernel drops nothing.\n\n"
            "| | time for 2,000 lines | rate | CPU time (process) |\n|---|---|---|---|\n"
            f"| real window | {stat(s, ms)} | {stat([lines / v for v in s], lambda v: f'{v:.0f} lines/s')} | {stat(sc, ms)} |\n"
            f"| bare Qt loop | {stat(r, ms)} | {stat([lines / v for v in r], lambda v: f'{v:.0f} lines/s')} | {stat(rc, ms)} |\n"
            f"| **rate ratio** (real / bare; goal ≥ 0.8) | | **{ratio(s, r, invert=True)}** | "
            f"**{ratio(sc, rc, invert=True)}** (by CPU time) |\n\n"
            f"Command: `QT_QPA_PLATFORM=offscreen {b} --benchmark_filter='^BM_Screen(RealWindow|BareLoop)/'`"
            " (one benchmark per process, alternated).")

    # Frames to handler --------------------------------------------------------------------
    def frames(self):
        b = self.bin("bench", "client_bench")
        n = 20000
        sp, rp = interleave(
            self.runs,
            lambda: gbench(b, "^BM_FramesListenThread/")[f"BM_FramesListenThread/{n}"],
            lambda: gbench(b, "^BM_FramesBareRead/")[f"BM_FramesBareRead/{n}"])
        s, r, sc, rc = wall_and_cpu(sp, rp)
        per = lambda v: f"{v / n * 1e6:.2f} µs/frame"
        return (
            f"{n:,} frames of 64-byte payload written into a loopback TCP connection. Subject: "
            "`TListenThread` reads them and hands each to the handler on the UI thread (`TUiQueue`), "
            "one at a time. Reference: one thread reading the same bytes with `recv` into a "
            "32 KiB buffer.\n\n"
            f"| | time for {n:,} frames | per frame | CPU time (process) |\n|---|---|---|---|\n"
            f"| `TListenThread` to handler | {stat(s, ms)} | {stat(s, per)} | {stat(sc, ms)} |\n"
            f"| bare socket read | {stat(r, ms)} | {stat(r, per)} | {stat(rc, ms)} |\n"
            f"| **ratio** (reader / bare) | **{ratio(s, r)}** | | **{ratio(sc, rc)}** |\n\n"
            f"Command: `{b} --benchmark_filter='^BM_Frames(ListenThread|BareRead)/'`.")

    # Round trip ---------------------------------------------------------------------------
    def roundtrip(self):
        b = self.bin("bench", "client_bench")
        n = 1000
        lock = ["flock", "-E", str(LOCK_BUSY), "-w", str(PORT_LOCK_WAIT_S), PORT_LOCK]
        sp, rp = interleave(
            self.runs,
            lambda: gbench(b, "^BM_RoundTripClients/", prefix=lock)[f"BM_RoundTripClients/{n}"],
            lambda: gbench(b, "^BM_RoundTripBareUdp/", prefix=lock)[f"BM_RoundTripBareUdp/{n}"])
        s, r, sc, rc = wall_and_cpu(sp, rp)
        per = lambda v: f"{v / n * 1e6:.1f} µs"
        return (
            f"{n:,} round trips, one at a time. Subject: two clients (the real `TFrmP2PClient` core "
            "with a toolkit-free window, one UI thread) logged in through the real `p2p-rendezvous` "
            "on loopback; alice sends \"ping\" to bob with SendMsg, bob's `UDPServerUDPRead` answer "
            "handler sends \"pong\" back, alice's handler sees it and sends the next. The server "
            "offers private chat, so the two are private (sealed, numbered and acknowledged); the "
            "trips start once the server has moved the pair from its relay to a direct path, as "
            "the relay's rate (50 datagrams a second per user) would otherwise be measured. "
            "Reference: a "
            "bare UDP ping-pong between two sockets on two threads. The server binds UDP 22015 (the "
            "client registers there and cannot be told another port), so both run under "
            f"`flock {PORT_LOCK}`.\n\n"
            "| | per round trip | CPU time per round trip (clients' process) |\n|---|---|---|\n"
            f"| two clients | {stat(s, per)} | {stat(sc, per)} |\n"
            f"| bare UDP ping-pong | {stat(r, per)} | {stat(rc, per)} |\n"
            f"| **ratio** (clients / bare) | **{ratio(s, r)}** | **{ratio(sc, rc)}** |\n\n"
            f"Command: `flock {PORT_LOCK} {b} --benchmark_filter='^BM_RoundTrip(Clients|BareUdp)/'`.")

    # Private round trip -------------------------------------------------------------------
    def private_roundtrip(self):
        b = self.bin("bench", "client_bench")
        n = 1000
        subject, rp = interleave(
            self.runs, lambda: gbench(b, "^BM_RoundTripPairPrivate/|^BM_PrivateSealOpen"),
            lambda: gbench(b, "^BM_RoundTripPairPlain/")[f"BM_RoundTripPairPlain/{n}"])
        sp = [x[f"BM_RoundTripPairPrivate/{n}"] for x in subject]
        seal_open = [x["BM_PrivateSealOpen/process_time"][1] for x in subject]
        for x in sp:
            if x[2].get("private_channels") != 2:
                raise Failure("the private pair ran without a channel on each side")
        for x in rp:
            if x[2].get("private_channels") != 0:
                raise Failure("the plain pair ran with a channel")
        s, r, sc, rc = wall_and_cpu(sp, rp)
        per = lambda v: f"{v / n * 1e6:.1f} µs"
        return (
            f"{n:,} round trips, one at a time, as in the section above: alice sends \"ping\" to "
            "bob with SendMsg, bob's handler answers \"pong\", alice's handler sees it and sends the "
            "next. Two clients (the real `TFrmP2PClient` core with a toolkit-free window, one UI "
            "thread), each logged in to a stand-in server of its own (one TCP connection on "
            "loopback, the server at 127.0.0.3 and the clients at 127.0.0.1: a client paces what "
            "it sends to its server's address, where the relay's ports are, and this pair's path "
            "is direct) that plays the real server's frames. Subject: private chat. The server "
            "offers it (frame 32), reads each client's answer (frame 34) for its public key, sends "
            "the set listing both users and then the keys frame (35) with both keys, as the real "
            "server does after each set; every ping and pong is then sealed by its sender "
            "(XChaCha20-Poly1305 and the relay MAC, keyed BLAKE2b) and opened by its receiver. "
            "Reference: the same without the offer: both clients plain, the basic datagrams. The "
            "datagrams go straight between the clients' endpoints (no relay); no command 16, so "
            "nothing is registered over UDP and no lock is taken. Each run checks that the "
            "private pair holds a channel on each side and the plain pair none.\n\n"
            "| | per round trip | CPU time per round trip (clients' process) |\n|---|---|---|\n"
            f"| two private clients | {stat(s, per)} | {stat(sc, per)} |\n"
            f"| two plain clients | {stat(r, per)} | {stat(rc, per)} |\n"
            f"| **ratio** (private / plain; goal ≤ 1.3) | **{ratio(s, r)}** | **{ratio(sc, rc)}** |\n"
            f"| added by private (private − plain) | {stat([a - b for a, b in zip(s, r)], per)} | "
            f"{stat([a - b for a, b in zip(sc, rc)], per)} |\n\n"
            "What the crypto itself costs per message, without the clients around it (in the "
            "private run's process): the sender sealing \"ping\" (`SealPrivateMessage`: the AEAD "
            "and the relay MAC) and the receiver opening it (`OpenPrivate`): "
            f"{stat(seal_open, lambda v: f'{v * 1e6:.2f} µs')} of CPU per message, twice per "
            "round trip.\n\n"
            "Private messages are delivered reliably: each ping and pong is numbered, and the "
            "peer acknowledges at once every 16 messages (else after 200 ms). A private client "
            "refuses a send while 128 of its messages are unsettled; a refused ping or pong would "
            "be sent again once the queue has run, and that wait would be in the private figure. "
            "Refused sends per run: "
            f"{stat([x[2].get('refused', 0) for x in sp], lambda v: f'{v:.0f}')}.\n\n"
            f"Command: `{b} --benchmark_filter='^BM_RoundTripPair(Private|Plain)/|^BM_PrivateSealOpen'`.")

    # Stream under loss, private against plain ---------------------------------------------
    def lossy_stream(self):
        b = self.bin("bench", "client_bench")
        n = LOSSY_MESSAGES
        subject, reference = interleave(
            self.runs, lambda: gbench(b, "^BM_LossyStreamPrivate/"),
            lambda: gbench(b, "^BM_LossyStreamPlain/"))
        for xs, channels in ((subject, 2), (reference, 0)):
            for x in xs:
                for entry in x.values():
                    if entry[2].get("private_channels") != channels:
                        raise Failure("a pair ran with the wrong number of private channels")

        def runs(xs, loss, name):
            return [x[f"{name}/{loss}/{n}"] for x in xs]

        def figures(entries):
            """Per run: messages/s, clients' CPU per message shown, process CPU per message shown,
            wall time, raw counters, clients' CPU per message shown less the idle pair's."""
            out = []
            for wall, cpu, c in entries:
                shown = c["shown"]
                clients = cpu - c["forwarder_cpu_s"]
                out.append((n / wall, clients / shown, cpu / shown, wall, c,
                            (clients - c["idle_cpu_per_s"] * wall) / shown))
            return out

        s1 = figures(runs(subject, 1, "BM_LossyStreamPrivate"))
        r1 = figures(runs(reference, 1, "BM_LossyStreamPlain"))
        col = lambda xs, i: [x[i] for x in xs]
        secs = lambda v: f"{v:.2f} s" if v >= 1 else ms(v)
        rate = lambda v: f"{v:,.0f} msg/s"
        rows1 = []
        for label, xs in (("two private clients (reliable)", s1), ("two plain clients", r1)):
            rows1.append(
                f"| {label} | {stat(col(xs, 0), rate)} | {stat(col(xs, 1), us)} | "
                f"{stat(col(xs, 2), us)} | {stat(col(xs, 3), secs)} | "
                f"{stat([x[4]['idle_cpu_per_s'] for x in xs], ms)} | {stat(col(xs, 5), us)} |")
        rows1.append(
            f"| **ratio** (goal ≤ 1.5) | **{ratio(col(r1, 0), col(s1, 0))}** (plain / private) | "
            f"**{ratio(col(s1, 1), col(r1, 1))}** (private / plain) | "
            f"{ratio(col(s1, 2), col(r1, 2))} | | | "
            f"{ratio(col(s1, 5), col(r1, 5))} |")

        rows2 = []
        pct = lambda v: f"{v * 100:.2f} %"
        count = lambda v: f"{v:.0f}"
        per = lambda v: f"{v:.3f}"
        for loss in LOSSY_LOSSES:
            for label, xs in (("private (reliable)", runs(subject, loss, "BM_LossyStreamPrivate")),
                              ("plain (sent once)", runs(reference, loss, "BM_LossyStreamPlain"))):
                c = [x[2] for x in xs]
                rows2.append(
                    f"| {loss} % | {label} | {stat([x['shown'] / n for x in c], pct)} | "
                    f"{stat([x['duplicates'] for x in c], count)} | "
                    f"{stat([x['out_of_order'] for x in c], count)} | "
                    f"{stat([x['not_delivered'] for x in c], count)} | "
                    f"{stat([x['a_to_b'] / n for x in c], per)} | "
                    f"{stat([x['b_to_a'] for x in c], count)} | "
                    f"{stat([x['refused'] for x in c], count)} | "
                    f"{stat([x[0] for x in xs], secs)} |")
        return (
            f"A stream of {n:,} messages from alice to bob (48-character lines, \"m\" and the "
            "number first), sent with SendMsg as fast as each pair allows, through a lossy path. "
            "Two clients (the real `TFrmP2PClient` cores with toolkit-free windows on one UI "
            "thread), each logged in to a stand-in server of its own that plays the real server's "
            "frames, as in the section above. Subject: reliable private chat (offer, answers, "
            "set, keys frame): each message numbered and sealed, acknowledged by bob (one "
            "acknowledgement per 200 ms at most), resent on alice's round-trip timer, shown once "
            "and in order. Reference: two plain clients, each message one datagram sent once. "
            "**Loss model:** each client lists the other at a socket of a forwarder on loopback "
            "(one thread of the bench process), which passes every datagram on from its other "
            "socket, so each side sees its peer where it lists it, and drops each datagram, either "
            "way (messages, resends and acknowledgements alike), with probability p, "
            "independently, from a seeded generator (the same seed for both pairs at a given p). "
            "The listing's punches and hellos pass before the loss starts. **Pacing:** the "
            "private sender sends until the client refuses (at most 128 messages unsettled past "
            "the lowest; a refused send shows a warning box, counted below as *refused*) and tries "
            "again once an acknowledgement settled some; the plain sender keeps at most the same "
            "128 in flight (sent, and neither shown nor dropped by the forwarder), so that the "
            "kernel drops none and the loss is the forwarder's alone. **End:** every message "
            "shown at bob or reported \"Not delivered\" at alice (plain: shown or dropped). "
            "Wall time and the process's CPU time (`CLOCK_PROCESS_CPUTIME_ID`) cover the stream; "
            "*clients' CPU* takes the forwarder thread's CPU time off the process's. Per message "
            "shown: divided by the messages bob showed. Each run checks that the private pair "
            "holds a channel on each side and the plain pair none.\n\n"
            "At 1 % loss:\n\n"
            f"| | messages/s | clients' CPU per message shown | process CPU per message shown | "
            f"time for {n:,} | CPU of the idle pair per second | clients' CPU per message shown "
            "less the idle pair's for as long (estimate) |\n|---|---|---|---|---|---|---|\n" +
            "\n".join(rows1) + "\n\n"
            "The private stream's rate is bounded by its window: at most 128 messages past the "
            "lowest unsettled one. Bob acknowledges at once every 16 messages and whenever a gap "
            "opens or closes, and alice resends a missing message at once on the first "
            "acknowledgement that shows it, so a loss holds the window for about a round trip; "
            "at 5 % loss the window is full more often, and the rate is lower. The plain stream "
            "is bounded only by the CPU. *CPU of the idle "
            "pair* is what the pair costs per second with nothing to send (the tickers, the "
            "bench's loop waiting in 5 ms steps): a stream that lasts longer pays it for longer, "
            "and it is in the CPU per message; the last column takes it off, an estimate only (a "
            "busy loop does not wait the way an idle one does).\n\n"
            "Delivery (shown at bob, of the messages sent), in the same runs:\n\n"
            "| loss | pair | shown | duplicates shown | out of order shown | reported not delivered | "
            "datagrams alice → bob per message | datagrams bob → alice | refused sends | "
            "time |\n|---|---|---|---|---|---|---|---|---|---|\n" +
            "\n".join(rows2) + "\n\n"
            f"Command: `{b} --benchmark_filter='^BM_LossyStream(Private|Plain)/'` (one pair per "
            "process, alternated).")

    # Relay, private against plain ----------------------------------------------------------
    def private_relay(self):
        b = self.bin("bench", "relay_table_bench")
        s, r = interleave(
            self.runs,
            lambda: gbench(b, "^BM_Relay(Forward|Learn)Private/|^BM_RelayProofCheck/"),
            lambda: gbench(b, "^BM_Relay(Forward|Learn)Plain/"))
        sizes = sorted({int(k.split("/")[1]) for k in s[0] if k.startswith("BM_RelayForwardPrivate/")})
        ns = lambda v: f"{v * 1e9:,.0f} ns"
        size = lambda xs, k: stat([x[k][2]["datagram_bytes"] for x in xs], lambda v: f"{v:,.0f} B")
        rows = []
        for kind, label in (("Forward", "forwarded from a known path"),
                            ("Learn", "teaches a new path, then forwarded")):
            for k in sizes:
                sk = f"BM_Relay{kind}Private/{k}/process_time"
                rk = f"BM_Relay{kind}Plain/{k}/process_time"
                sc, rc = [x[sk][1] for x in s], [x[rk][1] for x in r]
                added = [a - b for a, b in zip(sc, rc)]
                rows.append(f"| {label} | {k:,} | {size(s, sk)} | {stat(sc, ns)} | {size(r, rk)} | "
                            f"{stat(rc, ns)} | {stat(added, ns)} | **{ratio(sc, rc)}** |")
        proof = []
        for k in sizes:
            pk = f"BM_RelayProofCheck/{k}/process_time"
            proof.append(f"| {k:,} | {size(s, pk)} | {stat([x[pk][1] for x in s], ns)} |")
        return (
            "The relay's own work per datagram, without sockets: `TRelayTable::Receive` for a "
            "datagram from alice at bob's relay port, alice and bob each with a port and each "
            "one's path towards the other's port known. Subject: both answered the private chat's "
            "offer (`SetSecret`) and the datagram is alice's sealed message to bob "
            "(`SealPrivateMessage`, a fresh counter each); on a known path the relay forwards it "
            "without checking its proof (`RelayProofValid`, keyed BLAKE2b over the whole datagram), "
            "which it checks only to learn a path. Reference: neither answered and the datagram "
            "is her basic message, \"alice Send Message : \" and the same text. Forwarded: from "
            "her known path, 200 ms apart (within the budget's steady rates, so every one is "
            "charged and forwarded). Teaches a new path: from another port of her address each "
            "time, once the path has been quiet for `kPathInUseWindow`; the private one teaches "
            "by its proof and fresh counter, the plain one by the rules for all users; then it is "
            "forwarded. The time is process CPU time per datagram (Google Benchmark, one thread); "
            "sending and receiving the datagram (two system calls the relay makes alike for both) "
            "is not in it, so the ratio is an upper bound of the ratio of the relay's whole CPU per "
            "datagram. Texts: a short chat line, a long one, and the longest a "
            "5-byte id can seal.\n\n"
            "| datagram | text bytes | private datagram | CPU (private) | plain datagram | "
            "CPU (plain) | added by private | **ratio** (private / plain; goal ≤ 1.1) |\n"
            "|---|---|---|---|---|---|---|---|\n" + "\n".join(rows) + "\n\n"
            "The added CPU is the private run's minus the plain run's beside it. For scale, the "
            "relay's whole CPU per forwarded datagram, sockets included, is the CPU per datagram "
            "of `p2p-rendezvous --relay` in \"Relay against coturn\" (plain 100-byte datagrams).\n\n"
            "The proof check alone (`RelayProofValid` on alice's sealed message):\n\n"
            "| text bytes | datagram | CPU per check |\n|---|---|---|\n" + "\n".join(proof) +
            "\n\n"
            f"Command: `{b} --benchmark_filter='^BM_Relay(Forward|Learn)(Private|Plain)/|"
            "^BM_RelayProofCheck/'`.")

    # Sets ---------------------------------------------------------------------------------
    def sets(self):
        b = self.bin("bench", "client_bench")
        sizes = [10, 1000, 100000]
        s, r = interleave(self.runs, lambda: gbench(b, "^BM_ApplySet/"),
                          lambda: gbench(b, "^BM_BareSet/"))
        rows = []
        for k in sizes:
            sv = [x[f"BM_ApplySet/{k}"][0] for x in s]
            rv = [x[f"BM_BareSet/{k}"][0] for x in r]
            sc = [x[f"BM_ApplySet/{k}"][1] for x in s]
            rc = [x[f"BM_BareSet/{k}"][1] for x in r]
            applied = [x[f"BM_ApplySet/{k}"][2].get("users_applied") for x in s]
            per = lambda v, k=k: f"{v / k * 1e9:,.0f} ns"
            rows.append(f"| {k:,} | {stat(applied, lambda v: f'{v:,.0f}')} | {stat(sv, us)} | {stat(sv, per)} | {stat(sc, per)} | "
                        f"{stat(rv, us)} | {stat(rv, per)} | {ratio(sv, rv)} | {ratio(sc, rc)} |")
        small = [x["BM_ApplySet/1000"][0] / 1000 for x in s]
        large = [x["BM_ApplySet/100000"][0] / 100000 for x in s]
        small_cpu = [x["BM_ApplySet/1000"][1] / 1000 for x in s]
        large_cpu = [x["BM_ApplySet/100000"][1] / 100000 for x in s]
        lin = ratio(large, small)
        return (
            "A command-17 frame of K users (all at one sink socket on loopback), written by a "
            "stand-in server. Subject: the real reader and `GetConnInfoSet` with a toolkit-free "
            "window: the list, the peer table and one hole punch per applied user. Reference: a bare "
            "read of the same frame on one thread that splits the lines and sends one punch per user "
            "from a plain socket. The time per user is the time per set divided by K (users in the "
            "set). If the client bounds the users it applies per set (about 1,000), the 100,000 case "
            "measures reading and splitting 100,000 users and applying the first ones; the bare "
            "reference still punches all 100,000.\n\n"
            "| users K | users applied (client) | set (client) | per user (client) | CPU per user (client) | set (bare) | "
            "per user (bare) | time ratio | CPU ratio |\n|---|---|---|---|---|---|---|---|---|\n" +
            "\n".join(rows) + "\n\n"
            f"Linearity: client time per user at 100,000 / at 1,000 = **{lin}** by wall time, "
            f"**{ratio(large_cpu, small_cpu)}** by CPU time (1.0 is linear).\n\n"
            f"Command: `{b} --benchmark_filter='^BM_(ApplySet|BareSet)/'`.")

    # Start-up -----------------------------------------------------------------------------
    def startup(self):
        xvfb = shutil.which("Xvfb")
        if not xvfb:
            raise Failure("Xvfb not found (scripts/install-deps installs the package xvfb)")
        probe = self.bin("bench", "p2p-bench-startup")
        client = self.bin("app", "qt", "p2p-client")
        bare = self.bin("bench", "p2p-bench-bare-window")
        runtime = tempfile.mkdtemp(prefix="p2p-bench-xdg-")
        rfd, wfd = os.pipe()
        server = subprocess.Popen([xvfb, "-displayfd", str(wfd), "-nolisten", "tcp", "-screen", "0",
                                   "1024x768x24"], pass_fds=(wfd,), stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        os.close(wfd)
        try:
            with os.fdopen(rfd) as f:
                display = f.readline().strip()
            if not display:
                raise Failure("Xvfb did not start")
            env = dict(os.environ, DISPLAY=f":{display}", XDG_RUNTIME_DIR=runtime)
            env.pop("QT_QPA_PLATFORM", None)
            one = lambda prog: json.loads(run([probe, prog], env))
            s, r = interleave(self.runs, lambda: one(client), lambda: one(bare))
        finally:
            server.terminate()
            server.wait(timeout=10)
            shutil.rmtree(runtime, ignore_errors=True)
        st, rt = [x["seconds"] for x in s], [x["seconds"] for x in r]
        sm, rm = [x["peak_kib"] for x in s], [x["peak_kib"] for x in r]
        return (
            "From the start of the process to the map of its window on Xvfb (an X server in memory; "
            "offscreen maps nothing), and the peak resident memory (VmHWM) 0.5 s after the map. "
            "Subject: `p2p-client`, unchanged. Reference: a bare Qt program with the same controls "
            "at the same places in the same font, and nothing else.\n\n"
            "| | start-up to mapped window | peak memory |\n|---|---|---|\n"
            f"| p2p-client | {stat(st, ms)} | {stat(sm, mib)} |\n"
            f"| bare Qt window | {stat(rt, ms)} | {stat(rm, mib)} |\n"
            f"| **ratio** (client / bare; goal ≤ 1.1) | **{ratio(st, rt)}** | **{ratio(sm, rm)}** |\n\n"
            f"Command: `DISPLAY=:N {probe} {client}` against `{probe} {bare}`.")

    # Server burst -------------------------------------------------------------------------
    def burst(self):
        b = self.bin("bench", "p2p-bench-burst")
        common = ["--server", self.bin("server", "p2p-rendezvous"),
                  "--minimum", self.bin("bench", "p2p-bench-minserver"),
                  "--acceptor", self.bin("bench", "p2p-bench-acceptor")]
        retry = ["--reregister-ms", "500"]
        # Against the protocol minimum the server lists users at their own endpoints, as the
        # minimum does; auto has a section of its own (burst_auto).
        off = ["--relay", "off"]
        # (mode, N, extra flags for both sides, reference target)
        cases = [("burst", 1000, [], "minimum"), ("burst", 3000, [], "minimum"),
                 ("burst", 1000, retry, "minimum"), ("burst", 3000, retry, "minimum"),
                 ("joins", 300, [], "bare")]
        rows, joins_rows, notes = [], [], []
        for mode, n, extra, reference in cases:
            cmd = lambda target: ([b, "--target", target, "--mode", mode, "--clients", str(n)] +
                                  common + (extra if target != "bare" else []) +
                                  (off if target == "server" else []))
            one = lambda target: json.loads(run(cmd(target)))
            print(f"bench:   {mode} of {n} clients against {reference} {' '.join(extra)}",
                  flush=True)
            s, r = interleave(self.runs, lambda: one("server"), lambda: one(reference))
            label = f"{'burst' if mode == 'burst' else 'one-by-one joins'}, N = {n:,}"
            if extra:
                label += " (re-registering†)"
            complete = sum(1 for x in s if x["complete"])
            done = [x["seconds"] if x["complete"] else None for x in s]
            gave_up = [x["seconds"] for x in s if not x["complete"]]
            rt = [x["seconds"] if x["complete"] else None for x in r]
            sc, rc = [x["cpu_seconds"] for x in s], [x["cpu_seconds"] for x in r]
            sm, rm = [x["peak_kib"] for x in s], [x["peak_kib"] for x in r]
            common_cols = (f"{stat(gave_up, ms)} | {stat([x['set_bytes'] for x in s], mb)} | "
                           f"{stat([x['sets'] for x in s], lambda v: f'{v:,.0f}')} | "
                           f"{stat([x['never_listed'] for x in s], lambda v: f'{v:,.0f}')} |")
            if reference == "minimum":
                ref_complete = sum(1 for x in r if x["complete"])
                rows.append(
                    f"| {label} | {complete}/{len(s)}, {ref_complete}/{len(r)} | {stat(done, ms)} | "
                    f"{stat(rt, ms)} | **{ratio(done, rt)}** | {stat(sc, ms)} | {stat(rc, ms)} | "
                    f"**{ratio(sc, rc)}** | {stat(sm, mib)} | {stat(rm, mib)} | {ratio(sm, rm)} | "
                    f"{common_cols}")
            else:
                joins_rows.append(
                    f"| {label} | {complete}/{len(s)} | {stat(done, ms)} | {stat(rt, ms)} | "
                    f"**{ratio(done, rt)}** | {stat(sc, ms)} | {stat(sm, mib)} | {stat(rm, mib)} | "
                    f"{common_cols}")
            closed = sum(x["closed_by_target"] for x in s)
            failures = sum(x["connect_failures"] for x in s + r)
            if closed or failures:
                notes.append(f"- {label}: {closed} connections closed by the server, "
                             f"{failures} failed connects, over all runs.")
        tail = ("runs that gave up: time to the last set | bytes of sets (server) | "
                "sets (server) | users never listed (server) |")
        return (
            "N clients of a load program (one epoll loop, non-blocking sockets, descriptor limit "
            "raised for itself and the server) against `p2p-rendezvous`, started on free loopback "
            "ports for each run. Each client, from a loopback address of its own (127.1.x.y, TCP and "
            "UDP alike), connects, sends its login frame, registers "
            "\"$20,\"+id from a UDP socket of its own on every command 16, and reads its sets; the run "
            "ends when every client holds a set listing all N (complete). A run gives up "
            "after 3 s without a new frame (or 120 s in all) and is not complete; for it the table "
            "gives the time to the last set received instead, and the users never listed are N minus "
            "the users of the largest set a client holds. CPU is the target process's time on a CPU "
            "over the run (its threads' scheduler run time, which includes the kernel's loopback "
            "delivery done on its behalf), in every run, complete or not; peak memory is its VmHWM.\n\n"
            "Reference of the bursts: the protocol minimum, `p2p-bench-minserver`, driven by the same "
            "load program. It is told N on its command line, which a real server cannot know: it "
            "accepts the logins on one epoll loop, answers each with command 16, reads the "
            "registrations on its UDP socket (same 4 MiB receive buffer as the server) and, once all "
            "N have registered, builds ONE set listing all N and writes that one buffer to every "
            "client (non-blocking writes, the rest on EPOLLOUT). Nothing else: no limits, timeouts, "
            "address checks or log. The minimum replaces the bare acceptor as the reference of the "
            "bursts: it does everything the acceptor did and the rest of the protocol. The goal is "
            "**N = 3,000 within 1.2× of the minimum in time and in CPU** (ratio ≤ 1.2).\n\n"
            "† The real client registers once. In these rows a load client that has registered but "
            "holds no set after 0.5 s registers again, every 0.5 s (against both sides), so that every "
            "run completes: they show what the server costs once everyone is in, whatever it loses on "
            "the way. Their time includes the waits for those retries.\n\n"
            "| case | complete runs (server, minimum) | time to all listed (server) | time (minimum) | "
            "**time ratio** (server / minimum; goal ≤ 1.2 at N = 3,000) | CPU (server) | "
            "CPU (minimum) | **CPU ratio** (goal ≤ 1.2 at N = 3,000) | peak memory (server) | "
            "peak memory (minimum) | memory ratio | " + tail + "\n"
            "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n" + "\n".join(rows) +
            "\n\n"
            "One-by-one joins: each client connects once the one before has been told to register "
            "(command 16) and has sent its registration; it does not wait for the sets, so a server "
            "may gather several joins into one set. The minimum, which sends one set once all N are "
            "in, does not stand for a server that must list each joiner as it comes, so this row "
            "keeps the bare reference: the same N TCP connects and one login frame each to "
            "`p2p-bench-acceptor` (one epoll loop that reads each login frame and reports it), "
            "each connect once the acceptor has read the login before.\n\n"
            "| case | complete runs | time to all listed (server) | time (bare) | time ratio | "
            "CPU (server) | peak memory (server) | peak memory (bare) | " + tail + "\n"
            "|---|---|---|---|---|---|---|---|---|---|---|---|\n" + "\n".join(joins_rows) + "\n\n" +
            ("\n".join(notes) + "\n\n" if notes else "") +
            f"Command: `{b} --target server|minimum|bare --mode burst|joins --clients N "
            "[--reregister-ms 500] --relay off --server build/dev/server/p2p-rendezvous "
            "--minimum build/dev/bench/p2p-bench-minserver "
            "--acceptor build/dev/bench/p2p-bench-acceptor` (prints one JSON object per run).")

    # Server burst in auto ----------------------------------------------------------------
    def burst_auto(self):
        b = self.bin("bench", "p2p-bench-burst")
        rows = []
        for n in (1000, 3000):
            cmd = lambda mode: [b, "--target", "server", "--mode", "burst", "--clients", str(n),
                                "--server", self.bin("server", "p2p-rendezvous"), "--relay", mode]
            one = lambda mode: json.loads(run(cmd(mode)))
            print(f"bench:   burst of {n} clients, server in auto against off", flush=True)
            s, r = interleave(self.runs, lambda: one("auto"), lambda: one("off"))
            done = [x["seconds"] if x["complete"] else None for x in s]
            rt = [x["seconds"] if x["complete"] else None for x in r]
            sc, rc = [x["cpu_seconds"] for x in s], [x["cpu_seconds"] for x in r]
            sm, rm = [x["peak_kib"] for x in s], [x["peak_kib"] for x in r]
            complete = sum(1 for x in s if x["complete"])
            ref_complete = sum(1 for x in r if x["complete"])
            rows.append(
                f"| N = {n:,} | {complete}/{len(s)}, {ref_complete}/{len(r)} | {stat(done, ms)} | "
                f"{stat(rt, ms)} | **{ratio(done, rt)}** | {stat(sc, ms)} | {stat(rc, ms)} | "
                f"**{ratio(sc, rc)}** | {stat(sm, mib)} | {stat(rm, mib)} | **{ratio(sm, rm)}** | "
                f"{stat([x['set_bytes'] for x in s], mb)} | {stat([x['set_bytes'] for x in r], mb)} |")
        return (
            "The burst above (same load program, every client on a loopback address of its own) "
            "against the server in its default mode, `--relay=auto`, with the server in `--relay=off` "
            "as the reference, run alternately. What auto adds: a relay socket per user, as long as "
            "the relay's 1,000 default ports last (the rest are listed at their own endpoints at "
            "once), an empty probe datagram to each user that has one, its path bookkeeping (a class "
            "per user, every new pair looked at once), and sets by view instead of one set: here "
            "two views (relayed, and direct for those without a relay port). The load clients do "
            "not punch, so nothing is decided within the run; the switch of those users 3 s later "
            "(no datagram reached the relay) is outside it. Goal: **N = 3,000 within 1.5× of off "
            "in time, CPU and memory**.\n\n"
            "| case | complete runs (auto, off) | time to all listed (auto) | time (off) | "
            "**time ratio** (auto / off) | CPU (auto) | CPU (off) | **CPU ratio** | "
            "peak memory (auto) | peak memory (off) | **memory ratio** | bytes of sets (auto) | "
            "bytes of sets (off) |\n"
            "|---|---|---|---|---|---|---|---|---|---|---|---|---|\n" + "\n".join(rows) + "\n\n"
            f"Command: `{b} --target server --mode burst --clients N --relay auto|off "
            "--server build/dev/server/p2p-rendezvous`.")

    # Relay -------------------------------------------------------------------------------
    def relay_cmd(self, *args):
        return [self.bin("bench", "p2p-bench-relay"), "--server",
                self.bin("server", "p2p-rendezvous")] + [str(a) for a in args]

    def soak(self):
        secs = self.soak_seconds
        ref_secs = min(SOAK_REFERENCE_S, secs)
        subject = self.relay_cmd("--mode", "soak", "--seconds", secs)
        reference = self.relay_cmd("--mode", "soak", "--users", 0, "--seconds", ref_secs)
        s, r = interleave(self.relay_runs, lambda: json.loads(run(subject)),
                          lambda: json.loads(run(reference)))
        windows = min(len(x["windows"]) for x in s)
        ref_p50 = [w["probe_p50_us"] for x in r for w in x["windows"]]
        ref_p99 = [w["probe_p99_us"] for x in r for w in x["windows"]]
        ref_loss = [w["probe_loss"] for x in r for w in x["windows"]]
        micro = lambda v: f"{v / 1e3:.1f} ms" if v >= 1000 else f"{v:.0f} µs"
        pct = lambda v: f"{v * 100:.1f} %"
        rows = []
        for k in range(windows):
            col = lambda key: [x["windows"][k][key] for x in s]
            rows.append(
                f"| {k * 10}–{k * 10 + 10} s | {stat(col('probe_p50_us'), micro)} | "
                f"{stat(col('probe_p99_us'), micro)} | {stat(col('probe_loss'), pct)} | "
                f"{stat(col('chat_loss'), pct)} | {stat(col('punches_seen_per_s'), lambda v: f'{v:,.0f}')} | "
                f"{stat(col('punches_sent_per_s'), lambda v: f'{v:,.0f}')} | "
                f"{stat(col('cpu_percent'), lambda v: f'{v:.1f} %')} | {stat(col('rss_kib'), mib)} | "
                f"{stat(col('log_bytes_per_s'), lambda v: f'{v / 1e3:,.1f} kB/s')} |")
        closed = sum(x["closed_by_server"] for x in s)
        unsendable = sum(w["chat_unsendable"] + w["probe_unsendable"] for x in s for w in x["windows"])
        return (
            "`p2p-rendezvous --relay` on free loopback ports, its standard error in a file. 200 "
            "relayed users of a load program (one epoll loop, non-blocking sockets, each user on its "
            "own loopback address for TCP and UDP) behave as the real client: on every set each "
            "punches every listed user but itself (\"id : Noop Message\"), sends an empty keepalive "
            "to a listed user after 15 s without sending it anything, and registers again every "
            "15 s. In the middle of each 10 s window 20 of them (a different group each time, never "
            "the chatters) close their TCP connection, connect again and log in again. 100 users "
            "that never leave chat in 50 pairs at 2 datagrams/s each (\"id Send Message : seq "
            "time\" to the partner's listed endpoint). The load program queues each set's punches "
            "and sends them a slice at a time (sendmmsg) between reads, so that it reads every set "
            "first. A probe pair, two more relayed users on a loop and thread of their own, sends "
            "stamped chat at 20/s one way; its latency is send to receipt through the relay. "
            f"Subject: {secs} s of that load. Reference: the probe pair alone on the same server, "
            f"{ref_secs} s (its windows pooled). Loss is the share of the datagrams sent in the "
            "window that never arrived (1 s of drain after the last send). Punches seen: punches "
            "the load users received through the relay; sent: punches they sent. Server CPU and "
            "resident memory (VmRSS) are read from /proc at each window's end; log growth is the "
            "growth of its standard-error file.\n\n"
            "| window | probe p50 | probe p99 | probe loss | chat loss | punches seen/s | punches "
            "sent/s | server CPU (one core) | server memory | server log |\n"
            "|---|---|---|---|---|---|---|---|---|---|\n" + "\n".join(rows) + "\n"
            f"| **reference** (probe pair alone) | {stat(ref_p50, micro)} | {stat(ref_p99, micro)} | "
            f"{stat(ref_loss, pct)} | | | | | "
            f"{stat([x['peak_kib'] for x in r], mib)} (peak) | |\n\n"
            f"Logins of all 202 users until every one is listed by all: "
            f"{stat([x['login_seconds'] for x in s], ms)}; server peak memory "
            f"{stat([x['peak_kib'] for x in s], mib)}, idle {stat([x['idle_rss_kib'] for x in s], mib)}. "
            f"Over all runs: {closed} connections closed by the server, {unsendable} datagrams "
            "that could not be sent because the sender's latest set did not list the receiver.\n\n"
            f"Command: `{self.rel(subject)}` against `{self.rel(reference)}` (one JSON object per run, "
            "a line per window).")

    def relayscale(self):
        rows = []
        for n in RELAY_SCALE_USERS:
            subject = self.relay_cmd("--mode", "scale", "--users", n)
            reference = self.relay_cmd("--mode", "scale", "--users", n, "--direct", 1)
            print(f"bench:   {n} users", flush=True)
            s, r = interleave(self.relay_runs, lambda: json.loads(run(subject)),
                              lambda: json.loads(run(reference)))
            for label, xs in ((f"relay, N = {n:,}", s), (f"direct (reference), N = {n:,}", r)):
                done = sum(1 for x in xs if x["punched_seconds"] is not None)
                rows.append(
                    f"| {label} | {stat([x['listed_seconds'] for x in xs], ms)} | "
                    f"{done}/{len(xs)}: {stat([x['punched_seconds'] for x in xs], ms)} | "
                    f"{stat([x['punch_pairs_heard'] for x in xs], lambda v: f'{v * 100:.1f} %')} | "
                    f"{stat([x['rss_kib_per_user'] for x in xs], lambda v: f'{v:.1f} KiB')} | "
                    f"{stat([x['peak_kib'] for x in xs], mib)} | "
                    f"{stat([x['cpu_to_listed_s'] for x in xs], lambda v: f'{v * 1e3:.0f} ms')} | "
                    f"{stat([x['cpu_total_s'] for x in xs], lambda v: f'{v * 1e3:.0f} ms')} | "
                    f"{stat([x['sets'] for x in xs], lambda v: f'{v:,.0f}')} | "
                    f"{stat([x['punches_received'] for x in xs], lambda v: f'{v:,.0f}')} |")
        return (
            "N relayed users of the load program log in together against `p2p-rendezvous --relay` "
            "and behave as real clients: register on command 16, punch every listed user on every "
            "set (queued and sent in slices between reads, as above). Listed: until every client "
            "holds a set listing all N. Punched: until every client has received the punch of every "
            "other user; the real client punches only on a set, so a run in which punches stop "
            "arriving for 5 s (or 90 s in all) ends there and reports the share of the N·(N−1) "
            "ordered pairs whose punch arrived. Memory per user: server VmRSS at the end of the run "
            "minus VmRSS of the idle server before the logins, divided by N. Server CPU: user + "
            "system time from the idle server to all listed, and to the end. Reference: the same "
            "clients against the server in direct mode, where the sets list the users' own "
            "endpoints and punches go straight between them.\n\n"
            "| case | time to all listed | runs with every punch: time | punch pairs heard | "
            "server memory per user | server peak | server CPU to listed | server CPU in all | "
            "sets | punches received |\n|---|---|---|---|---|---|---|---|---|---|\n" +
            "\n".join(rows) + "\n\n"
            f"Command: `{self.rel(self.relay_cmd('--mode', 'scale', '--users', 'N'))} [--direct 1]`.")

    def coturn(self):
        turn = shutil.which("turnserver")
        if not turn:
            raise Failure("turnserver not found (scripts/install-deps --bench installs coturn)")
        rows = []
        for k in RELAY_PAIRS:
            cmd = lambda target: self.relay_cmd(
                "--mode", "pairs", "--turnserver", turn, "--target", target, "--pairs", k,
                "--rate", PAIRS_RATE, "--size", PAIRS_SIZE, "--seconds", PAIRS_SECONDS)
            print(f"bench:   {k} pairs", flush=True)
            res = {"ours": [], "coturn": [], "direct": []}
            order = ["ours", "coturn", "direct"]
            for i in range(self.relay_runs):
                for t in order[i % 3:] + order[:i % 3]:
                    res[t].append(json.loads(run(cmd(t))))
            for label, t in (("p2p-rendezvous --relay", "ours"), ("coturn (TURN channels)", "coturn"),
                             ("direct (reference)", "direct")):
                xs = res[t]
                micro = lambda v: f"{v / 1e3:.2f} ms" if v >= 1000 else f"{v:.0f} µs"
                served = t != "direct"
                rows.append(
                    f"| {k} | {label} | "
                    f"{stat([x['cpu_us_per_datagram'] for x in xs], lambda v: f'{v:.1f} µs') if served else '–'} | "
                    f"{stat([x['latency_p50_us'] for x in xs], micro)} | "
                    f"{stat([x['latency_p99_us'] for x in xs], micro)} | "
                    f"{stat([x['rss_kib_per_user'] for x in xs], lambda v: f'{v:.1f} KiB') if served else '–'} | "
                    f"{stat([x['peak_kib'] for x in xs], mib) if served else '–'} | "
                    f"{stat([x['loss'] for x in xs], lambda v: f'{v * 100:.2f} %')} | "
                    f"{stat([x['setup_seconds'] for x in xs], ms)} |")
            rows.append(
                f"| {k} | **ours / coturn** | "
                f"**{ratio([x['cpu_us_per_datagram'] for x in res['ours']], [x['cpu_us_per_datagram'] for x in res['coturn']])}** | "
                f"{ratio([x['latency_p50_us'] for x in res['ours']], [x['latency_p50_us'] for x in res['coturn']])} | "
                f"{ratio([x['latency_p99_us'] for x in res['ours']], [x['latency_p99_us'] for x in res['coturn']])} | "
                f"**{ratio([x['rss_kib_per_user'] for x in res['ours']], [x['rss_kib_per_user'] for x in res['coturn']])}** | | | |")
        return (
            f"K pairs of users, each user sending {PAIRS_RATE} datagrams/s of {PAIRS_SIZE} bytes "
            f"(\"id Send Message : seq time\" padded) to its partner for {PAIRS_SECONDS} s, after "
            "a set-up that is not measured. Ours: every user a relayed client of "
            "`p2p-rendezvous --relay` (login, registration, the set), punching its partner's "
            "listed endpoint until the pair has heard each other, then sending there. coturn: "
            "`turnserver` (coturn, Debian's package) started for the run on loopback from a "
            "temporary config (anonymous, UDP only, no CLI, listening and relaying on 127.0.0.1 "
            "only, its default relay threads); every user an allocation of its own, a permission "
            "and a channel bound to its partner's relayed address, then ChannelData, as TURN clients "
            "send it. Reference: the same sends straight from socket to socket. Each user has its "
            "own loopback address. CPU per datagram: the server's user + system time over the "
            "sending phase (and 1 s of drain) divided by the datagrams that arrived. Latency: send "
            "to receipt in the load program, over every datagram that arrived. Memory per user: "
            "server VmRSS after the set-up minus VmRSS of the idle server, divided by 2K. Loss: "
            "share of the datagrams sent that never arrived. The load program, the server and "
            "other work share the machine's cores: at K = 200 (16,000 datagrams/s each way through "
            "the server) the load program's own loop adds to the latency of every target.\n\n"
            "| K | server | CPU per datagram | latency p50 | latency p99 | memory per user | "
            "server peak | loss | set-up |\n|---|---|---|---|---|---|---|---|---|\n" +
            "\n".join(rows) + "\n\n"
            f"Command: `{self.rel(self.relay_cmd('--mode', 'pairs', '--turnserver', turn, '--target', 'ours|coturn|direct', '--pairs', 'K'))}`.")

    def write(self, out, started, load_before, order, only=""):
        commit = subprocess.run(["git", "rev-parse", "--short", "HEAD"], capture_output=True,
                                text=True).stdout.strip() or "unknown"
        dirty = subprocess.run(["git", "status", "--porcelain", "--untracked-files=no"],
                               capture_output=True, text=True).stdout.strip()
        load_after = os.getloadavg()
        if only and os.path.exists(out):
            return self.merge(out, started, load_before, load_after, order, only,
                              f"{commit}{' (with local changes)' if dirty else ''}")
        head = (
            "# Performance\n\n"
            "Written by `make bench` (bench/run_bench.py); do not edit by hand.\n\n"
            f"- Measured {started:%Y-%m-%d %H:%M} UTC on commit {commit}{' (with local changes)' if dirty else ''}, "
            f"dev build (RelWithDebInfo), {os.cpu_count()} cores, {platform.system()} {platform.release()}.\n"
            f"- Load average {load_before[0]:.1f} before and {load_after[0]:.1f} after the suite: other "
            "work on the machine makes the figures noisy; the spread (min–max) shows how much.\n"
            f"- Each figure: median (min–max) of {self.runs} runs, the subject and its reference run "
            "alternately, each in a process of its own; a ratio is the median (min–max) of the per-run "
            "ratios of each subject run to the reference run beside it. "
            f"The relay sections (under churn, memory and readiness, against coturn) take "
            f"{self.relay_runs} runs each (`--relay-runs`).\n"
            "- Google Benchmark times the loops in a process (the Debian package is built as a debug "
            "library; that touches only its own bookkeeping); harness programs measure whole "
            "processes.\n")
        busiest = max(load_before[0], load_after[0])
        if busiest > 2 * (os.cpu_count() or 1):
            head += (f"- **The machine was heavily loaded** (load average up to {busiest:.1f} on "
                     f"{os.cpu_count()} cores): the wall times of the client figures are indicative "
                     "only, the CPU times less so; run `make bench` on a quiet machine for figures "
                     "to compare.\n")
        if self.failed:
            head += f"- **Failed figures:** {', '.join(self.failed)} (see below).\n"
        with open(out, "w") as f:
            f.write(head + "\n" + "\n".join(text for _, text in self.sections))

    def merge(self, out, started, load_before, load_after, order, only, commit):
        """--only into an existing page: its other sections and header stay as they were, the
        sections run replace theirs (or are added in the suite's order), and the header says
        when they were measured."""
        with open(out) as f:
            parts = f.read().split("\n## ")
        kept = {}
        for part in parts[1:]:
            kept[part.split("\n", 1)[0]] = "## " + part.rstrip("\n") + "\n"
        ran = dict(self.sections)
        titles = [t for t in order if t in ran or t in kept] + [t for t in kept if t not in order]
        line = (f"- {', '.join(ran)}: measured {started:%Y-%m-%d %H:%M} UTC on commit {commit} "
                f"(`--only {only}`, {self.runs} runs), load average {load_before[0]:.1f} before "
                f"and {load_after[0]:.1f} after.")
        if self.failed:
            line += f" **Failed:** {', '.join(self.failed)} (see below)."
        head = parts[0].rstrip("\n") + "\n" + line + "\n"
        with open(out, "w") as f:
            f.write(head + "\n" + "\n".join(ran.get(t, kept.get(t)) for t in titles))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default="build/dev")
    ap.add_argument("--out", default="docs/performance.md")
    ap.add_argument("--runs", type=int, default=int(os.environ.get("BENCH_RUNS", "5")))
    ap.add_argument("--relay-runs", type=int,
                    default=int(os.environ.get("BENCH_RELAY_RUNS", str(RELAY_RUNS_DEFAULT))),
                    help="runs of the relay sections (soak, relayscale, coturn)")
    ap.add_argument("--soak-seconds", type=int, default=SOAK_SECONDS_DEFAULT,
                    help="length of one churn soak run (windows of 10 s)")
    ap.add_argument("--only", default="",
                    help="comma-separated: screen,frames,roundtrip,privateroundtrip,lossystream,"
                         "sets,startup,burst,burstauto,soak,relayscale,coturn,privaterelay; the other sections "
                         "of an existing --out are kept as they are")
    args = ap.parse_args()
    started = datetime.datetime.now(datetime.timezone.utc)
    load_before = os.getloadavg()
    suite = Suite(args)
    figures = [("Datagrams to screen", "screen", suite.screen),
               ("Frames to handler", "frames", suite.frames),
               ("A message to another client and back", "roundtrip", suite.roundtrip),
               ("A message to another client and back, private against plain", "privateroundtrip",
                suite.private_roundtrip),
               ("A stream under loss, private against plain", "lossystream",
                suite.lossy_stream),
               ("Parsing and applying sets", "sets", suite.sets),
               ("Start-up and peak memory", "startup", suite.startup),
               ("Server burst", "burst", suite.burst),
               ("Server burst in auto", "burstauto", suite.burst_auto),
               ("Relay under churn", "soak", suite.soak),
               ("Relay memory and readiness", "relayscale", suite.relayscale),
               ("Relay against coturn", "coturn", suite.coturn),
               ("Relay CPU per datagram, private against plain", "privaterelay",
                suite.private_relay)]
    only = set(filter(None, args.only.split(",")))
    t0 = time.monotonic()
    for title, key, fn in figures:
        if not only or key in only:
            suite.attempt(title, fn)
    suite.write(args.out, started, load_before, [t for t, _, _ in figures], args.only)
    print(f"bench: wrote {args.out} in {time.monotonic() - t0:.0f} s", flush=True)
    if suite.failed:
        print(f"bench: failed: {', '.join(suite.failed)}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
