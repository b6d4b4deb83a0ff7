#!/usr/bin/python3
"""Times page loads of a running host's setup wizard during a connection flood.

The flood: `--connections` connections (64, the server's table) that each send
"GET\\r\\n" and never end the request, each opened again the moment the host
closes it (answered at its read time-out, or its place taken). Meanwhile
`--requests` page loads (`curl GET /`, one after another) are timed; a load
counts when it gets "200". Prints the successes and the spread of their
times. `--no-flood` times the same loads without the flood, for comparison.

    tests/tools/setup_flood.py --port 41234
    tests/tools/setup_flood.py --log ~/.local/share/zentra-dev/host/OrvixRemote/host-plugin/host-plugin.log
"""
import argparse
import asyncio
import concurrent.futures
import re
import statistics
import subprocess
import sys
import threading
import time

FLOOD_REQUEST = b"GET\r\n"
LISTENING = re.compile(r"setup wizard listening on http://127\.0\.0\.1:(\d+)/")


def port_from_log(path):
    port = None
    with open(path, encoding="utf-8", errors="replace") as log:
        for line in log:
            found = LISTENING.search(line)
            if found:
                port = int(found.group(1))
    if port is None:
        sys.exit(f"setup_flood: no setup address in {path}")
    return port


class Flood:
    """The flood's connections, on an event loop of their own thread."""

    def __init__(self, port, connections):
        self.port = port
        self.connections = connections
        self.opened = 0
        self.loop = asyncio.new_event_loop()
        self.stopping = False
        self.tasks = []
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)

    async def hold_one(self):
        while not self.stopping:
            try:
                reader, writer = await asyncio.open_connection("127.0.0.1", self.port)
            except OSError:
                await asyncio.sleep(0.01)
                continue
            self.opened += 1
            try:
                writer.write(FLOOD_REQUEST)
                await writer.drain()
                while await reader.read(4096):
                    pass
            except OSError:
                pass
            writer.close()

    def start(self):
        self.thread.start()
        self.tasks = [asyncio.run_coroutine_threadsafe(self.hold_one(), self.loop)
                      for _ in range(self.connections)]
        deadline = time.monotonic() + 10
        while self.opened < self.connections and time.monotonic() < deadline:
            time.sleep(0.01)
        time.sleep(1)  # every connection admitted and waiting

    def stop(self):
        self.stopping = True
        for task in self.tasks:
            task.cancel()
        concurrent.futures.wait(self.tasks, timeout=5)
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join()
        self.loop.close()


def load_page(port, timeout):
    started = time.monotonic()
    result = subprocess.run(
        ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", str(timeout),
         f"http://127.0.0.1:{port}/"],
        capture_output=True, text=True, check=False)
    return result.stdout.strip() == "200", time.monotonic() - started


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    where = parser.add_mutually_exclusive_group(required=True)
    where.add_argument("--port", type=int, help="the setup wizard's port")
    where.add_argument("--log", help="the host's log; its last setup address is used")
    parser.add_argument("--connections", type=int, default=64)
    parser.add_argument("--requests", type=int, default=20)
    parser.add_argument("--timeout", type=float, default=15, help="seconds per page load")
    parser.add_argument("--no-flood", action="store_true")
    args = parser.parse_args()
    port = args.port if args.port else port_from_log(args.log)

    flood = None
    if not args.no_flood:
        flood = Flood(port, args.connections)
        flood.start()
    results = [load_page(port, args.timeout) for _ in range(args.requests)]
    opened = flood.opened if flood else 0
    if flood:
        flood.stop()

    times = sorted(t * 1000 for ok, t in results if ok)
    print(f"port {port}, flood of {0 if args.no_flood else args.connections} connections "
          f"({opened} opened)")
    print(f"page loads: {len(times)} of {args.requests} succeeded")
    if times:
        quantiles = statistics.quantiles(times, n=10) if len(times) > 1 else [times[0]] * 9
        print(f"latency ms: min {times[0]:.1f}  median {statistics.median(times):.1f}  "
              f"p90 {quantiles[8]:.1f}  max {times[-1]:.1f}")
    return 0 if len(times) == args.requests else 1


if __name__ == "__main__":
    sys.exit(main())
