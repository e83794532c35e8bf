#!/usr/bin/env python3
"""Hostile HTTP clients against packlog, on loopback only, for a bounded time.

Starts packlog (under the service's open-file limit of 1,024), measures its sweep time quietly,
then runs at once: 1,000 idle connections, 4 clients sending one header line every 2 s, a
64 MiB POST, and one well-behaved client reading /metrics. Prints the well-behaved client's
latency, packlog's peak resident memory, the sweep time with and without the attackers, and how
long SIGTERM takes with all of them connected. Python 3's standard library only.

Usage: http_abuse.py PACKLOG-PROGRAM WORK-FOLDER [attack seconds (default 15)]
(the simulated bus must already serve COM1 in $XDG_RUNTIME_DIR).
"""

import http.client
import os
import re
import resource
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time

HOST = '127.0.0.1'
IDLE = 1000
SLOW = 4
POST_BYTES = 64 << 20
SERVICE_FILE_LIMIT = 1024
QUIET_SECONDS = 10
SWEEP = re.compile(rb'^zelk_sweep_duration_seconds (\S+)$', re.M)


def metrics(port, timeout=10.0):
    """(latency in ms, sweep seconds or None), or None when the request failed."""
    started = time.monotonic()
    try:
        connection = http.client.HTTPConnection(HOST, port, timeout=timeout)
        connection.request('GET', '/metrics')
        response = connection.getresponse()
        body = response.read()
        connection.close()
    except OSError:
        return None
    if response.status != 200:
        return None
    match = SWEEP.search(body)
    return (time.monotonic() - started) * 1000, float(match.group(1)) if match else None


def distinct_sweeps(samples):
    """Each sweep time once, as packlog reports a new one after every sweep."""
    seen = []
    for sweep in samples:
        if sweep is not None and (not seen or sweep != seen[-1]):
            seen.append(sweep)
    return seen


def connect(port):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.settimeout(5)
    sock.connect((HOST, port))
    return sock


def is_closed(sock):
    sock.setblocking(False)
    try:
        return sock.recv(4096) == b''
    except BlockingIOError:
        return False
    except OSError:
        return True
    finally:
        sock.setblocking(True)


def idle_clients(port, until, opened):
    """Keeps up to IDLE connections open that never send a byte; reopens what the server closes."""
    socks = []
    while time.monotonic() < until:
        kept = []
        for sock in socks:
            if is_closed(sock):
                sock.close()
            else:
                kept.append(sock)
        socks = kept
        while len(socks) < IDLE and time.monotonic() < until:
            try:
                socks.append(connect(port))
                opened[0] += 1
            except OSError:
                break
        time.sleep(0.5)
    return socks


def slow_client(port, until):
    """One header line every 2 s, for ever; starts again when the server closes."""
    sock = None
    while time.monotonic() < until:
        try:
            if sock is None:
                sock = connect(port)
                sock.sendall(b'GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n')
            time.sleep(2)
            sock.sendall(b'X-Slow: 1\r\n')
        except OSError:
            if sock:
                sock.close()
            sock = None
    return sock


def big_post(port, until, sent):
    """POSTs 64 MiB to /api/units, again and again, as fast as the server takes it."""
    chunk = b'x' * 65536
    while time.monotonic() < until:
        try:
            sock = connect(port)
            sock.sendall(b'POST /api/units HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n\r\n' % POST_BYTES)
            for _ in range(POST_BYTES // len(chunk)):
                if time.monotonic() >= until:
                    break
                sock.sendall(chunk)
                sent[0] += len(chunk)
            sock.close()
        except OSError:
            time.sleep(0.05)


def memory_kib(pid, field):
    with open(f'/proc/{pid}/status') as status:
        for line in status:
            if line.startswith(field + ':'):
                return int(line.split()[1])
    return 0


def cpu_seconds(pid):
    """Processor time (user and system) the process has used so far."""
    with open(f'/proc/{pid}/stat') as stat:
        fields = stat.read().rsplit(')', 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf('SC_CLK_TCK')


def percentile(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))]


def main():
    program, work = sys.argv[1], sys.argv[2]
    attack_seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 15
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 8192), hard))

    def service_limit():
        resource.setrlimit(resource.RLIMIT_NOFILE, (SERVICE_FILE_LIMIT, SERVICE_FILE_LIMIT))

    log = open(os.path.join(work, 'packlog.err'), 'w+b')
    packlog = subprocess.Popen([program, '--port', 'COM1', '--measurements-only', '--http', f'{HOST}:0',
                                '--db', os.path.join(work, 'abuse.sqlite')],
                               stderr=log, stdout=subprocess.DEVNULL, preexec_fn=service_limit)
    try:
        port = None
        for _ in range(200):
            log.seek(0)
            found = re.search(rb'serving http://127\.0\.0\.1:(\d+)/', log.read())
            if found:
                port = int(found.group(1))
                break
            time.sleep(0.05)
        if port is None:
            log.seek(0)
            sys.exit('bench: packlog did not start: ' + log.read().decode(errors='replace'))
        time.sleep(3)  # past the identity sweep

        quiet = []
        deadline = time.monotonic() + QUIET_SECONDS
        while time.monotonic() < deadline:
            answer = metrics(port)
            quiet.append(answer[1] if answer else None)
            time.sleep(0.1)
        baseline_kib = memory_kib(packlog.pid, 'VmRSS')

        until = time.monotonic() + attack_seconds
        cpu_before = cpu_seconds(packlog.pid)
        opened, sent = [0], [0]
        idle_result = []
        threads = [threading.Thread(target=lambda: idle_result.extend(idle_clients(port, until, opened)))]
        threads += [threading.Thread(target=slow_client, args=(port, until)) for _ in range(SLOW)]
        threads += [threading.Thread(target=big_post, args=(port, until, sent))]
        for thread in threads:
            thread.start()
        time.sleep(1)  # the attackers in place first
        latencies, loaded, failed = [], [], 0
        while time.monotonic() < until - 0.5:
            answer = metrics(port)
            if answer is None:
                failed += 1
            else:
                latencies.append(answer[0])
                loaded.append(answer[1])
            time.sleep(0.1)
        cpu_used = cpu_seconds(packlog.pid) - cpu_before
        peak_kib = memory_kib(packlog.pid, 'VmHWM')
        attacked_kib = memory_kib(packlog.pid, 'VmRSS')
        open_now = len(os.listdir(f'/proc/{packlog.pid}/fd'))

        # SIGTERM while the idle connections are still open and the slow clients still sending.
        stop_started = time.monotonic()
        packlog.send_signal(signal.SIGTERM)
        try:
            status = packlog.wait(timeout=30)
            stop_s = time.monotonic() - stop_started
        except subprocess.TimeoutExpired:
            status, stop_s = None, None
        for thread in threads:
            thread.join()
        for sock in idle_result:
            sock.close()

        quiet_sweeps, loaded_sweeps = distinct_sweeps(quiet), distinct_sweeps(loaded)
        print(f'attack: {IDLE} idle connections ({opened[0]} opened in all), {SLOW} slow-header clients, '
              f'a 64 MiB POST ({sent[0] >> 20} MiB sent in all), {attack_seconds:.0f} s; packlog under an '
              f'open-file limit of {SERVICE_FILE_LIMIT}, {open_now} descriptors open at the end; packlog used '
              f'{cpu_used:.2f} s of processor in the attack ({cpu_used / attack_seconds * 100:.0f} % of one core); '
              f'load average {os.getloadavg()[0]:.1f}')
        if latencies:
            p99 = percentile(latencies, 0.99)
            print(f'/metrics for a well-behaved client: {len(latencies)} answers, {failed} failed; '
                  f'p50 {percentile(latencies, 0.5):.1f} ms, p99 {p99:.1f} ms, max {max(latencies):.1f} ms '
                  f'(goal p99 under 100 ms: {"met" if p99 < 100 and not failed else "NOT met"})')
        else:
            print(f'/metrics for a well-behaved client: no answer at all ({failed} failed)')
        print(f'packlog resident memory: {baseline_kib / 1024:.1f} MiB before, {attacked_kib / 1024:.1f} MiB at the '
              f'end of the attack, peak {peak_kib / 1024:.1f} MiB (goal under 40 MiB: '
              f'{"met" if peak_kib < 40 * 1024 else "NOT met"})')
        if quiet_sweeps and loaded_sweeps:
            q, a = statistics.mean(quiet_sweeps) * 1000, statistics.mean(loaded_sweeps) * 1000
            change = (a - q) / q * 100
            print(f'sweep of 16 units: {q:.1f} ms without ({len(quiet_sweeps)} sweeps), {a:.1f} ms under attack '
                  f'({len(loaded_sweeps)} sweeps): {change:+.1f} % (goal within 5 %: '
                  f'{"met" if abs(change) <= 5 else "NOT met"})')
        else:
            print('sweep of 16 units: too few sweeps seen to compare')
        if stop_s is None:
            print('SIGTERM with every attacker connected: packlog still ran after 30 s (goal under 2 s: NOT met)')
        else:
            print(f'SIGTERM with every attacker connected: packlog ended in {stop_s * 1000:.0f} ms with status '
                  f'{status} (goal under 2 s: {"met" if stop_s < 2 else "NOT met"})')
    finally:
        if packlog.poll() is None:
            packlog.kill()
            packlog.wait()


if __name__ == '__main__':
    main()
