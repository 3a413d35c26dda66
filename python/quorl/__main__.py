"""python3 -m quorl tail|stats: check a set-up from Python alone."""
from __future__ import annotations

import argparse
import sys
from typing import List, Optional

import quorl
from quorl.host import DAEMON_PORT


def _source(args: argparse.Namespace) -> quorl.Host:
    if args.replay:
        return quorl.open(args.replay)
    return quorl.connect(args.host, args.port, reconnect=args.reconnect)


def tail(args: argparse.Namespace) -> int:
    # The lines quorl-recv --jsonl prints, written by the same host library.
    shown = 0
    with _source(args) as host:
        for e in host.events(duration=args.duration):
            if args.count is not None and shown >= args.count:
                break
            if args.stream and e.name not in args.stream and str(e.stream) not in args.stream:
                continue
            shown += isinstance(e, quorl.Packet)
            print(e.json_line(), flush=True)
    return 0


def stats(args: argparse.Namespace) -> int:
    seen = {}
    with _source(args) as host:
        for p in host.packets(count=args.count, duration=args.duration):
            seen[p.stream] = p.name
        print(f"{'stream':>6} {'name':<24} {'received':>10} {'lost':>10}")
        for wire in sorted(set(seen) | set(host.streams())):
            c = host.counts(wire)
            info = host.stream(wire)
            name = seen.get(wire) or (info.name if info else None) or "-"
            print(f"{wire:>6} {name:<24} {c.received:>10} {c.lost:>10}")
    return 0


def main(argv: Optional[List[str]] = None) -> int:
    ap = argparse.ArgumentParser(prog="python3 -m quorl",
                                 description="Receive a Quorl daemon's packets from Python.")
    ap.add_argument("--version", action="version", version=f"quorl {quorl.__version__}")
    sub = ap.add_subparsers(dest="command", required=True)
    commands = (
        ("tail", "print packets and losses as JSON lines, as quorl-recv --jsonl does",
         "Print the daemon's packets as JSON lines, and a line for each loss, until "
         "--count or --duration, the end of a recording, or an interrupt."),
        ("stats", "count packets and losses per stream for 3 s, then print a table",
         "Count packets and losses per stream, then print a table. Without --count or "
         "--duration it stops after 3 seconds."))
    for name, helptext, description in commands:
        p = sub.add_parser(name, help=helptext, description=description)
        p.add_argument("host", nargs="?", default="127.0.0.1",
                       help="the daemon's host name or address (default 127.0.0.1)")
        p.add_argument("-p", "--port", type=int, default=DAEMON_PORT,
                       help="the daemon's TCP port (default 54321)")
        p.add_argument("--replay", metavar="FILE",
                       help="read a recording of quorl-recv --record instead of connecting")
        p.add_argument("--reconnect", action="store_true",
                       help="when the daemon is not up yet, another host holds its slot or the "
                            "connection breaks, wait and connect again")
        p.add_argument("--count", type=_positive(int), metavar="N",
                       help="stop after N packets")
        p.add_argument("--duration", type=_positive(float), metavar="SECONDS",
                       help="stop after SECONDS" + (" (default 3 without --count)"
                                                    if name == "stats" else ""))
        if name == "tail":
            p.add_argument("--stream", action="append", metavar="STREAM",
                           help="only this stream, by id or name (may be given again)")
    args = ap.parse_args(argv)
    if args.command == "stats" and args.count is None and args.duration is None:
        args.duration = 3.0
    try:
        return tail(args) if args.command == "tail" else stats(args)
    except quorl.QuorlError as e:
        print(f"quorl: {e}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 0
    except BrokenPipeError:
        return 0


def _positive(kind):
    def parse(text: str):
        v = kind(text)
        if v <= 0:
            raise argparse.ArgumentTypeError(f"must be above 0, not {text}")
        return v
    return parse


if __name__ == "__main__":
    sys.exit(main())
