#!/usr/bin/env python3
"""Hostile clients against a running Postwach on 127.0.0.1 (see hostile-client.sh).

Phases, one after the other, while a separate process asks GET /health every
50 ms and samples the service's memory:
  oversized   a 70,000-byte header field and two 70,000-byte targets
  idle        2,000 connections that send nothing (held open to the end)
  trickle     200 connections each sending a 9 MiB body to POST /pruefen,
              64 KiB every 100 ms
  malformed   1,000 malformed requests, each on its own connection
Prints the figures and exits 1 when a check fails.
"""
import argparse
import asyncio
import collections
import multiprocessing
import os
import random
import socket
import sys
import time

HOST = "127.0.0.1"
HEALTH_LIMIT_MS = 100.0
PROBE_INTERVAL = 0.05
PROBE_TIMEOUT = 2.0

IDLE_CONNECTIONS = 2000
TRICKLE_CONNECTIONS = 200
TRICKLE_BODY = 9 << 20
TRICKLE_PIECE = 64 << 10
TRICKLE_PERIOD = 0.1
TRICKLE_PHASE_LIMIT = 100.0  # seconds for the whole trickle phase
MALFORMED_REQUESTS = 1000
MALFORMED_CONCURRENCY = 50
REPLY_TIMEOUT = 5.0


def log(text):
    print(f"{time.strftime('%H:%M:%S')} {text}", file=sys.stderr, flush=True)


def rss_kib(pid, field):
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        return None
    return None


def cpu_seconds(pid):
    """User plus system CPU time the process has used."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            fields = stat.read().split(") ")[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except (OSError, IndexError, ValueError):
        return None


def load_average():
    with open("/proc/loadavg") as loadavg:
        return float(loadavg.read().split()[0])


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().split(") ")[1][0] not in "ZX"
    except OSError:
        return False


def health_once(port):
    """Milliseconds for one GET /health on a new connection, or None on failure."""
    start = time.monotonic()
    try:
        with socket.create_connection((HOST, port), timeout=PROBE_TIMEOUT) as s:
            s.settimeout(PROBE_TIMEOUT)
            s.sendall(b"GET /health HTTP/1.1\r\nHost: probe\r\nConnection: close\r\n\r\n")
            reply = b""
            while True:
                chunk = s.recv(4096)
                if not chunk:
                    break
                reply += chunk
    except OSError:
        return None
    elapsed = (time.monotonic() - start) * 1000.0
    if not reply.startswith(b"HTTP/1.1 200 ") or not reply.endswith(b'{"ok":true}'):
        return None
    return elapsed


def probe(port, pid, phase, stop, results):
    """Runs in its own process so that the attack's load does not delay it."""
    samples = []  # (phase, latency ms or None, VmRSS KiB, service CPU s, time, load average)
    deadline = time.monotonic() + 600
    while not stop.is_set() and time.monotonic() < deadline:
        began = time.monotonic()
        latency = health_once(port)
        samples.append((phase.value, latency, rss_kib(pid, "VmRSS"), cpu_seconds(pid),
                        time.monotonic(), load_average()))
        time.sleep(max(0.0, PROBE_INTERVAL - (time.monotonic() - began)))
    results.put(samples)


def status_of(reply):
    if reply.startswith(b"HTTP/1.1 100 "):
        end = reply.find(b"\r\n\r\n")
        reply = reply[end + 4:] if end >= 0 else b""
    if reply.startswith(b"HTTP/1.") and len(reply) >= 12:
        return reply[9:12].decode("ascii", "replace")
    return "none" if not reply else "not-http"


async def exchange(port, data, counts, timeouts):
    """Sends data on a new connection, half-closes, reads until the server closes."""
    try:
        reader, writer = await asyncio.wait_for(asyncio.open_connection(HOST, port), REPLY_TIMEOUT)
    except (OSError, asyncio.TimeoutError):
        counts["connect-failed"] += 1
        return
    reply = b""
    try:
        writer.write(data)
        await asyncio.wait_for(writer.drain(), REPLY_TIMEOUT)
        writer.write_eof()
    except (OSError, asyncio.TimeoutError):
        pass  # the server stopped reading; its answer may still be there
    try:
        async def read_all():
            nonlocal reply
            while len(reply) < (1 << 20):
                chunk = await reader.read(65536)
                if not chunk:
                    return
                reply += chunk
        await asyncio.wait_for(read_all(), REPLY_TIMEOUT)
    except asyncio.TimeoutError:
        timeouts.append(data[:60])
    except OSError:
        pass  # reset after an early answer
    finally:
        writer.close()
    counts[status_of(reply)] += 1


def malformed_requests(count):
    rng = random.Random(9)
    nul_and_percent = [
        b"GET /beitraege/%zz HTTP/1.1\r\nHost: x\r\n\r\n",
        b"GET /% HTTP/1.1\r\nHost: x\r\n\r\n",
        b"GET /static/%ff%fe%0 HTTP/1.1\r\nHost: x\r\n\r\n",
        b"GET /?a=%G0&b=%%% HTTP/1.1\r\nHost: x\r\n\r\n",
        b"GET /beitraege/a%00b HTTP/1.1\r\nHost: x\r\n\r\n",
        b"GET /hea\x00lth HTTP/1.1\r\nHost: x\r\n\r\n",
        b"GET /health HTTP/1.1\r\nHo\x00st: x\r\n\r\n",
        b"GET /health HTTP/1.1\r\nHost: x\x00y\r\n\r\n",
        b"POST /login HTTP/1.1\r\nHost: x\r\nContent-Length: 14\r\n\r\nemail=a%00%zz",
    ]
    methods = [
        b"G@T / HTTP/1.1\r\nHost: x\r\n\r\n",
        b"get /health HTTP/1.1\r\nHost: x\r\n\r\n",
        b"GET\x00 /health HTTP/1.1\r\n\r\n",
        b"M" * 5000 + b" /health HTTP/1.1\r\n\r\n",
        b" GET /health HTTP/1.1\r\n\r\n",
        b"GET /health HTTP/9.9\r\n\r\n",
        b"GET /health HTTP/1.1x\r\n\r\n",
        b"GET /health\r\n\r\n",
        b"GET  /health  HTTP/1.1\r\n\r\n",
        b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
        b"BREW /pruefen HTTP/1.1\r\nHost: x\r\n\r\n",
        b"GET health HTTP/1.1\r\nHost: x\r\n\r\n",
    ]
    lengths = [
        b"-1", b"abc", b"1 2", b"99999999999999999999999", b"0x10", b"+5", b" ", b"18446744073709551616",
    ]
    chunked = [
        b"ffffffffffffffffff\r\nabc\r\n0\r\n\r\n",
        b"7fffffffffffffff\r\nabc",
        b"10000000000000000\r\n",
        b"-5\r\nabcde\r\n0\r\n\r\n",
        b"5;" + b"e" * 9000 + b"\r\nabcde\r\n0\r\n\r\n",
        b"zz\r\n\r\n",
        b"3\r\nabcXX\r\n0\r\n\r\n",
    ]
    out = []
    for i in range(count):
        kind = i % 7
        target = rng.choice([b"/pruefen", b"/login", b"/health", b"/register"])
        if kind == 0:
            out.append(bytes(rng.getrandbits(8) for _ in range(rng.randint(1, 512))))
        elif kind == 1:
            out.append(rng.choice(methods))
        elif kind == 2:
            length = rng.choice(lengths)
            out.append(b"POST " + target + b" HTTP/1.1\r\nHost: x\r\nContent-Length: " + length +
                       b"\r\n\r\nabc")
        elif kind == 3:
            out.append(b"POST " + target + b" HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n"
                       b"Content-Length: 7\r\n\r\nabcdefg")
        elif kind == 4:
            out.append(rng.choice(nul_and_percent))
        elif kind == 5:
            out.append(b"POST " + target + b" HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n" +
                       rng.choice([b"", b"Content-Length: 5\r\n"]) + b"\r\n" + rng.choice(chunked))
        else:
            broken = rng.choice([
                b"GET /health HTTP/1.1\r\nNoColon\r\n\r\n",
                b"GET /health HTTP/1.1\nHost: x\n\n",
                b"GET /health HTTP/1.1\r\nHost : x\r\n\r\n",
                b"GET /health HTTP/1.1\r\n: empty\r\n\r\n",
                b"GET /health HTTP/1.1\r\nX: a\r\n b\r\n\r\n",
                b"GET /health HTTP/1.1\r\n" + b"X-F: v\r\n" * 5000 + b"\r\n",
                b"\r\n" * 300 + b"GET /health HTTP/1.1\r\n\r\n",
                b"GET /health HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n",
            ])
            out.append(broken)
    return out


async def open_idle(port, count):
    connections, failed = [], 0

    async def one():
        nonlocal failed
        try:
            connections.append(await asyncio.wait_for(asyncio.open_connection(HOST, port), 10))
        except (OSError, asyncio.TimeoutError):
            failed += 1

    for start in range(0, count, 100):
        await asyncio.gather(*(one() for _ in range(start, min(count, start + 100))))
    return connections, failed


def still_open(connections):
    """Connections the server has not closed (the event loop has seen no end of stream)."""
    return sum(1 for reader, writer in connections
               if not reader.at_eof() and reader.exception() is None and not writer.is_closing())


async def trickle(port, index, counts, progress, finished):
    await asyncio.sleep(index * 0.01)  # spread the starts over two seconds
    try:
        reader, writer = await asyncio.wait_for(asyncio.open_connection(HOST, port), 10)
    except (OSError, asyncio.TimeoutError):
        counts["connect-failed"] += 1
        return
    reply = bytearray()

    async def read_reply():
        try:
            while len(reply) < 65536:
                chunk = await reader.read(65536)
                if not chunk:
                    return
                reply.extend(chunk)
        except OSError:
            pass  # reset after the answer

    reading = asyncio.ensure_future(read_reply())
    piece = b"x" * TRICKLE_PIECE
    sent = 0
    try:
        writer.write(b"POST /pruefen HTTP/1.1\r\nHost: x\r\n"
                     b"Content-Type: multipart/form-data; boundary=grenze\r\n"
                     b"Content-Length: %d\r\n\r\n" % TRICKLE_BODY)
        start = time.monotonic()
        step = 0
        # Stops early when the server answers before the body is complete.
        while sent < TRICKLE_BODY and not reading.done():
            n = min(TRICKLE_PIECE, TRICKLE_BODY - sent)
            writer.write(piece[:n])
            await writer.drain()
            sent += n
            progress[0] += n
            step += 1
            await asyncio.sleep(max(0.0, start + step * TRICKLE_PERIOD - time.monotonic()))
        if sent == TRICKLE_BODY:
            finished.append(time.monotonic())
    except OSError:
        pass  # the server stopped reading; its answer may be there
    try:
        await asyncio.wait_for(reading, 30)
    except asyncio.TimeoutError:
        pass
    finally:
        writer.close()
    status = status_of(bytes(reply))
    if sent < TRICKLE_BODY:
        status += " (body cut short)"
    counts[status] += 1


async def attack(port, phase, figures):
    # Oversized header field and targets.
    phase.value = 1
    oversized = collections.Counter()
    timeouts = []
    big = b"a" * 70000
    for request in (b"GET /health HTTP/1.1\r\nHost: x\r\nX-Big: " + big + b"\r\n\r\n",
                    b"GET /static?" + big + b" HTTP/1.1\r\nHost: x\r\n\r\n",
                    b"GET //" + big + b" HTTP/1.1\r\nHost: x\r\n\r\n"):
        single = collections.Counter()
        await exchange(port, request, single, timeouts)
        oversized.update(single)
        figures.setdefault("oversized_statuses", []).append(next(iter(single)))
    figures["oversized_timeouts"] = len(timeouts)

    log(f"oversized: {figures['oversized_statuses']}")
    # Idle connections, held until the end.
    phase.value = 2
    began = time.monotonic()
    idle, failed = await open_idle(port, IDLE_CONNECTIONS)
    figures["idle_opened"], figures["idle_failed"] = len(idle), failed
    figures["idle_open_seconds"] = round(time.monotonic() - began, 1)
    log(f"idle: {len(idle)} open, {failed} failed")
    await asyncio.sleep(3)

    # Slow uploads.
    phase.value = 3
    began = time.monotonic()
    counts, progress, finished = collections.Counter(), [0], []
    tasks = [asyncio.ensure_future(trickle(port, i, counts, progress, finished))
             for i in range(TRICKLE_CONNECTIONS)]
    done, pending = await asyncio.wait(tasks, timeout=TRICKLE_PHASE_LIMIT)
    for task in pending:
        task.cancel()
    await asyncio.gather(*pending, return_exceptions=True)
    figures["trickle_statuses"] = dict(counts)
    figures["trickle_unfinished"] = len(pending)
    figures["trickle_mib_sent"] = round(progress[0] / (1 << 20), 1)
    figures["trickle_seconds"] = round(time.monotonic() - began, 1)
    figures["trickle_bodies_completed"] = len(finished)
    if finished:
        figures["trickle_last_body_sent_after_s"] = round(max(finished) - began, 1)
    log(f"trickle: {figures['trickle_statuses']} in {figures['trickle_seconds']} s")

    # Malformed requests.
    phase.value = 4
    began = time.monotonic()
    counts, timeouts = collections.Counter(), []
    requests = malformed_requests(MALFORMED_REQUESTS)
    for start in range(0, len(requests), MALFORMED_CONCURRENCY):
        batch = requests[start:start + MALFORMED_CONCURRENCY]
        await asyncio.gather(*(exchange(port, r, counts, timeouts) for r in batch))
    figures["malformed_statuses"] = dict(sorted(counts.items()))
    figures["malformed_timeouts"] = len(timeouts)
    figures["malformed_timeout_examples"] = [t.decode("latin-1") for t in timeouts[:3]]
    figures["malformed_seconds"] = round(time.monotonic() - began, 1)
    log(f"malformed: {figures['malformed_statuses']} in {figures['malformed_seconds']} s")

    phase.value = 5
    figures["idle_still_open"] = still_open(idle)
    for _, writer in idle:
        writer.close()
    await asyncio.sleep(3)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--pid", type=int, required=True)
    parser.add_argument("--rss-bound-mib", type=int, required=True)
    args = parser.parse_args()
    pid = args.pid

    phase = multiprocessing.Value("i", 0)
    stop = multiprocessing.Event()
    results = multiprocessing.Queue()
    prober = multiprocessing.Process(target=probe, args=(args.port, pid, phase, stop, results),
                                     daemon=True)
    prober.start()
    time.sleep(2)  # baseline samples
    rss_before = rss_kib(pid, "VmRSS")

    figures = {}
    # The attack runs at lower priority than the service and the prober.
    os.nice(10)
    try:
        asyncio.run(attack(args.port, phase, figures))
    except Exception as error:  # report what was measured, then fail
        figures["attack_error"] = repr(error)
    phase.value = 6
    time.sleep(2)
    stop.set()
    samples = results.get(timeout=30)
    prober.join(10)

    names = ["baseline", "oversized", "idle", "trickle", "malformed", "closing", "after"]
    latencies = [s[1] for s in samples if s[1] is not None]
    failures = sum(1 for s in samples if s[1] is None)
    slow = sum(1 for s in samples if s[1] is not None and s[1] > HEALTH_LIMIT_MS)
    ordered = sorted(latencies)
    p99 = ordered[min(len(ordered) - 1, int(len(ordered) * 0.99))] if ordered else float("nan")
    rss_after = rss_kib(pid, "VmRSS")
    hwm = rss_kib(pid, "VmHWM")
    peak_sampled = max((s[2] for s in samples if s[2] is not None), default=0)

    print("== hostile client figures")
    print(f"health probes: {len(samples)}, failed {failures}, over {HEALTH_LIMIT_MS:.0f} ms {slow}; "
          f"latency max {max(latencies, default=float('nan')):.1f} ms, p99 {p99:.1f} ms, "
          f"median {ordered[len(ordered) // 2] if ordered else float('nan'):.1f} ms")
    for index, name in enumerate(names):
        own = [s for s in samples if s[0] == index]
        mine = sorted(s[1] for s in own if s[1] is not None)
        bad = sum(1 for s in own if s[1] is None)
        peak = max((s[2] for s in own if s[2] is not None), default=0)
        # The service's share of one core, and the machine's load, in this phase.
        cpu = [s for s in own if s[3] is not None]
        busy = ((cpu[-1][3] - cpu[0][3]) / (cpu[-1][4] - cpu[0][4]) * 100
                if len(cpu) > 1 and cpu[-1][4] > cpu[0][4] else float("nan"))
        load = max(s[5] for s in own) if own else float("nan")
        if mine or bad:
            print(f"  {name:10s} probes {len(mine) + bad:4d}, failed {bad}, max {mine[-1] if mine else 0:7.1f} ms, "
                  f"p99 {mine[min(len(mine) - 1, int(len(mine) * 0.99))] if mine else 0:7.1f} ms, "
                  f"peak RSS {peak / 1024:7.1f} MiB, service CPU {busy:5.0f}% of a core, "
                  f"load average up to {load:.1f}")
    print(f"RSS: before {rss_before / 1024:.1f} MiB, peak sampled {peak_sampled / 1024:.1f} MiB, "
          f"VmHWM {hwm / 1024 if hwm else float('nan'):.1f} MiB, after {rss_after / 1024 if rss_after else float('nan'):.1f} MiB "
          f"(bound {args.rss_bound_mib} MiB)")
    for key, value in figures.items():
        print(f"{key}: {value}")

    checks = {
        "the service is still running": alive(pid),
        "every /health probe answered": failures == 0,
        f"every /health probe within {HEALTH_LIMIT_MS:.0f} ms": slow == 0,
        f"peak RSS (VmHWM) under {args.rss_bound_mib} MiB": hwm is not None and hwm / 1024 < args.rss_bound_mib,
        "oversized requests answered 431, 414, 414": figures.get("oversized_statuses") == ["431", "414", "414"],
        "all idle connections opened": figures.get("idle_opened") == IDLE_CONNECTIONS,
        "every slow upload ended within the phase": figures.get("trickle_unfinished") == 0,
        "every malformed request was answered or closed in time": figures.get("malformed_timeouts") == 0,
        "/health answers at the end": health_once(args.port) is not None,
        "the attack ran to its end": "attack_error" not in figures,
    }
    ok = True
    for name, passed in checks.items():
        print(f"{'ok  ' if passed else 'FAIL'} {name}")
        ok = ok and passed
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
