#!/usr/bin/python3
"""Velora against a scripted peer and a direct connection, on one private JACK server with
the dummy driver, at JACK periods of 64 and 16 frames, on a quiet machine and under load
(one busy process per core at normal priority, started and stopped here). Each cell is
repeated; the Markdown table gives the median and, after the slash, the worst of the
repeats for every column.

The row "velora, normal priority" is the same build with its main thread put back to normal
scheduling from outside once it is up: what the realtime request is worth.

usage: compare.py BUILD_DIR [SECONDS_PER_CELL] [--rates 1000,5000] [--repeats 3]
                  [--loads quiet,loaded] [--periods 64,16] [--paths velora,peer,...]
"""
import argparse
import os
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = "velora-bench"
KEYBOARD, SYNTH = "bench-keyboard", "bench-synth"
PATHS = ["velora", "velora-normal", "peer", "direct"]
PATH_NAMES = {"velora": "velora", "velora-normal": "velora, normal priority", "peer": "peer",
              "direct": "direct"}
COLUMNS = [("lost", "lost"), ("reordered", "reordered"), ("p50_us", "p50 µs"),
           ("p99_us", "p99 µs"), ("max_us", "max µs")]

# Realtime scheduling where the machine grants it, as on a musician's machine.
REALTIME = subprocess.run(["chrt", "-f", "10", "true"], capture_output=True).returncode == 0


def start_jack(period):
    env = dict(os.environ, JACK_DEFAULT_SERVER=SERVER)
    jack = subprocess.Popen(["jackd", "--realtime" if REALTIME else "--no-realtime", "-n", SERVER,
                             "-d", "dummy", "-r", "48000", "-p", str(period)], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(100):
        if subprocess.run(["jack_lsp"], env=env, capture_output=True).returncode == 0:
            return jack
        time.sleep(0.1)
    jack.kill()
    raise SystemExit("compare: the JACK server did not start")


def stop(proc):
    if proc and proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def start_load():
    """One busy process per core, at normal priority: a desktop's other programs."""
    return [subprocess.Popen([sys.executable, "-c", "while True: pass"])
            for _ in range(os.cpu_count() or 1)]


def stop_load(load):
    for proc in load:
        proc.kill()
    for proc in load:
        proc.wait()


def scheduling(pid):
    """The main thread's policy and priority, as a short text."""
    try:
        policy = os.sched_getscheduler(pid) & ~getattr(os, "SCHED_RESET_ON_FORK", 0)
        priority = os.sched_getparam(pid).sched_priority
    except OSError:
        return "gone"
    names = {os.SCHED_OTHER: "normal", os.SCHED_FIFO: "fifo", os.SCHED_RR: "rr"}
    return f"{names.get(policy, policy)} {priority}"


def to_normal_priority(pid):
    # Wait until Velora has raised its main thread (before its loop runs), then undo it.
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and scheduling(pid).startswith("normal"):
        time.sleep(0.01)
    try:
        os.sched_setscheduler(pid, os.SCHED_OTHER, os.sched_param(0))
    except OSError:
        pass


def read_line(proc, timeout):
    """The next line of a helper's output, or "" when none came in time."""
    ready, _, _ = select.select([proc.stdout], [], [], timeout)
    return proc.stdout.readline().strip() if ready else ""


def measure(build, target, rate, seconds):
    env = dict(os.environ, JACK_DEFAULT_SERVER=SERVER, QT_QPA_PLATFORM="offscreen")
    args = [os.path.join(build, "bench/e2e/latency_e2e"), str(rate), str(seconds), KEYBOARD, SYNTH]
    if target == "direct":
        args.append("direct")
    # The probe stands for hardware: its timestamps must not wait behind the load.
    if REALTIME:
        args = ["chrt", "-f", "20"] + args
    probe = subprocess.Popen(args, env=env, stdout=subprocess.PIPE, text=True)
    helper, workdir, sched, line = None, None, "", ""
    try:
        if read_line(probe, 20) != "ports ready":
            print(f"{target}: the probe's ports did not come up", file=sys.stderr, flush=True)
            return {}
        if target == "direct":
            subprocess.run(["jack_connect", f"{KEYBOARD}:out", f"{SYNTH}:in"], env=env, check=True)
        elif target == "peer":
            helper = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "peer_translator.py"),
                                       f"{KEYBOARD}:out", f"{SYNTH}:in", "at"], env=env,
                                      stdout=subprocess.DEVNULL)
        else:
            workdir = tempfile.mkdtemp(prefix="velora-bench-")
            exe = os.path.join(workdir, "velora")
            shutil.copy(os.path.join(build, "app/velora"), exe)
            with open(os.path.join(workdir, "velora.INI"), "w") as f:
                f.write(f"[MidiDevices]\nInput={KEYBOARD}:out\nOutput={SYNTH}:in\n"
                        "[MIDITrigger]\nTypeIdx=128\n")
            helper = subprocess.Popen([exe], env=env, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL)
            if target == "velora-normal":
                to_normal_priority(helper.pid)
        line = read_line(probe, seconds + 45)
        if helper and target.startswith("velora"):
            sched = scheduling(helper.pid)
        if not line:
            print(f"{target}: no result from the probe", file=sys.stderr, flush=True)
            probe.kill()
        if helper and helper.poll() is not None:  # it ended before it was asked to
            print(f"{target} ended early with {helper.returncode}", file=sys.stderr, flush=True)
        probe.wait()
    finally:
        stop(helper)
        stop(probe)
        if workdir:
            shutil.rmtree(workdir, ignore_errors=True)
    fields = line.split()
    values = dict(zip(fields[0::2], fields[1::2]))
    if sched:
        values["main_thread"] = sched
    return values


def summary(runs, key):
    values = [float(v[key]) for v in runs if key in v]
    if not values:
        return "?"
    return f"{statistics.median(values):.0f} / {max(values):.0f}"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("seconds", nargs="?", type=float, default=4)
    parser.add_argument("--rates", default="1000")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--loads", default="quiet,loaded")
    parser.add_argument("--periods", default="64,16")
    parser.add_argument("--paths", default=",".join(PATHS))
    opts = parser.parse_args()
    build = os.path.abspath(opts.build)
    rates = [int(r) for r in opts.rates.split(",")]
    periods = [int(p) for p in opts.periods.split(",")]
    loads = opts.loads.split(",")

    cells = {}  # (load, period, path, rate) -> runs
    started = time.monotonic()
    for period in periods:
        jack = start_jack(period)
        try:
            for load_name in loads:
                load = start_load() if load_name == "loaded" else []
                try:
                    # Repeats go round the paths, so that each path sees the same spells of
                    # the machine.
                    for repeat in range(opts.repeats):
                        for rate in rates:
                            for target in opts.paths.split(","):
                                v = measure(build, target, rate, opts.seconds)
                                if int(v.get("received", 0)) <= 1:  # the path did not come up
                                    print(f"{target}: no path ({v}), measured again on a new "
                                          "server", file=sys.stderr, flush=True)
                                    stop(jack)
                                    jack = start_jack(period)
                                    v = measure(build, target, rate, opts.seconds)
                                cells.setdefault((load_name, period, target, rate), []).append(v)
                                print(f"{load_name} period {period} {target:13} {rate:6}/s "
                                      f"#{repeat + 1}: {v}", file=sys.stderr, flush=True)
                finally:
                    stop_load(load)
        finally:
            stop(jack)

    print(f"{opts.repeats} runs of {opts.seconds:g} s per cell, {os.cpu_count()} busy processes "
          f"under load, JACK {'realtime' if REALTIME else 'not realtime'}; "
          f"{time.monotonic() - started:.0f} s in all. Each column: median / worst.\n")
    print("| load | JACK period | path | msg/s | sent | " +
          " | ".join(title for _, title in COLUMNS) + " | Velora's main thread |")
    print("|---|---:|---|---:|---:|" + "---:|" * len(COLUMNS) + "---|")
    for (load_name, period, target, rate), runs in cells.items():
        threads = sorted({v.get("main_thread", "") for v in runs} - {""})
        print(f"| {load_name} | {period} | {PATH_NAMES[target]} | {rate} | "
              f"{runs[0].get('sent', '?')} | " +
              " | ".join(summary(runs, key) for key, _ in COLUMNS) +
              f" | {', '.join(threads)} |")


if __name__ == "__main__":
    main()
