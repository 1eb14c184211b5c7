#!/usr/bin/python3
"""Velora between a keyboard and a synth under traffic, with one of them, the JACK server or
Velora itself killed, stalled or ended at a random moment, cycle after cycle, both cores busy.

  program_stress.py <velora> <client> <jack-dummy> <seconds> [seed]

Every cycle must end without a crash or a hang (Velora ends within 2 s with status 0 on
SIGTERM, SIGINT and SIGHUP, whatever the server does), the settings file must still name the
remembered devices, and traffic must pass again once the devices are back: a keyboard or synth
started again under its name while Velora runs is reconnected by Velora itself.

The server gives a client 200 ms per cycle, so that a killed client holds it up for 2 s
rather than 20 and more cycles fit. Prints the cycles,
the faults injected of each kind and the faults found; exit status 0 only with none found.
"""
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

VELORA, CLIENT, JACK_DUMMY = sys.argv[1], sys.argv[2], sys.argv[3]
SECONDS = float(sys.argv[4])
SEED = int(sys.argv[5]) if len(sys.argv) > 5 else int(time.time())
SERVER = "velora-stress"  # one fixed name: a server that dies frees its registry slot for the next
KEYS, SYNTH = "stress-keys", "stress-synth"
EXIT_LIMIT = 2.0

random.seed(SEED)
env = dict(os.environ, JACK_DEFAULT_SERVER=SERVER, JACK_NO_START_SERVER="1",
           QT_QPA_PLATFORM="offscreen", VELORA_JACK_TIMEOUT_MS="200")
work = tempfile.mkdtemp(prefix="velora-stress-")
velora_copy = os.path.join(work, "velora")
shutil.copy(VELORA, velora_copy)
settings = os.path.join(work, "velora.INI")
with open(settings, "w") as f:
    f.write(f"[MidiDevices]\nInput={KEYS}:out\nOutput={SYNTH}:in\n[MIDITrigger]\nTypeIdx=128\n")

faults = []
kills = {}


def fault(text):
    faults.append(text)
    print(f"stress: FAULT (seed {SEED}): {text}", flush=True)


def server(command):
    return subprocess.run([JACK_DUMMY, command, "64", "48000", SERVER] if command == "start"
                          else [JACK_DUMMY, command, SERVER], env=env,
                          stdout=subprocess.DEVNULL, stderr=None if command == "start" else subprocess.DEVNULL).returncode == 0


def server_pid():
    try:
        with open(os.path.join(os.environ.get("TMPDIR", "/tmp"), f"velora-jackd-{SERVER}.pid")) as f:
            return int(f.read())
    except (OSError, ValueError):
        return None


def jack_ports():
    result = subprocess.run(["timeout", "5", "jack_lsp"], env=env, capture_output=True, text=True)
    return result.stdout.split("\n")


def alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except OSError:
        return False


def ensure_server():
    """This jackd stalls for seconds after a client dies; wait for it, else start anew."""
    if server("status"):
        return True
    pid = server_pid()
    if pid and alive(pid):
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if server("status"):
                return True
            time.sleep(0.5)
        os.kill(pid, signal.SIGKILL)
        while alive(pid):
            time.sleep(0.1)
    server("stop")
    return server("start")


class Client:
    """A keyboard or synth in a process of its own (tests/e2e/jack_midi_client.cpp)."""

    def __init__(self, role, name):
        self.port = name + (":out" if role == "keyboard" else ":in")
        self.proc = subprocess.Popen([CLIENT, role, name], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     env=env, text=True, bufsize=1)
        self.lines = []
        self.ready = threading.Event()
        threading.Thread(target=self._read, daemon=True).start()
        self.ready.wait(10)

    def _read(self):
        for line in self.proc.stdout:
            if line.strip() == "ready":
                self.ready.set()
            else:
                self.lines.append(line.strip())

    def send(self, line):
        try:
            self.proc.stdin.write(line + "\n")
            self.proc.stdin.flush()
        except (BrokenPipeError, ValueError, OSError):
            pass

    def alive(self):
        # A client the server threw out (late in a cycle) lives on without its port.
        return (self.proc.poll() is None and self.ready.is_set() and
                self.port in jack_ports())

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


class Velora:
    def __init__(self):
        self.proc = subprocess.Popen([velora_copy], env=env, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, cwd=work)

    def end(self, how):
        """Ends Velora with signal `how`; a fault unless it ends in time with status 0."""
        if self.proc.poll() is not None:
            fault(f"Velora was gone before {how.name}: status {self.proc.returncode}")
            return
        start = time.monotonic()
        self.proc.send_signal(how)
        try:
            status = self.proc.wait(EXIT_LIMIT + 1)
        except subprocess.TimeoutExpired:
            fault(f"Velora did not end within {EXIT_LIMIT + 1:.0f} s of {how.name}")
            self.proc.kill()
            self.proc.wait()
            return
        took = time.monotonic() - start
        if how == signal.SIGKILL:
            return
        if status != 0:
            fault(f"Velora ended with status {status} on {how.name}")
        elif took > EXIT_LIMIT:
            fault(f"Velora took {took:.2f} s to end on {how.name}")


def settings_intact():
    with open(settings, "rb") as f:
        text = f.read().decode("utf-8", "replace")
    for line in (f"Input={KEYS}:out", f"Output={SYNTH}:in", "TypeIdx=128"):
        if line not in text.splitlines():
            fault(f"the settings file lost '{line}': {text!r}")
            with open(settings, "w") as f:
                f.write(f"[MidiDevices]\nInput={KEYS}:out\nOutput={SYNTH}:in\n"
                        "[MIDITrigger]\nTypeIdx=128\n")
            return


def traffic_passes(keys, synth, timeout=10.0):
    """Sends numbered controller messages until one arrives unchanged."""
    deadline = time.monotonic() + timeout
    n = 0
    while time.monotonic() < deadline:
        n = (n + 1) % 128
        keys.send(f"B0 14 {n:02X}")
        time.sleep(0.05)
        if any(line.startswith("B0 14") for line in synth.lines):
            return True
    return False


loaders = [subprocess.Popen(["sh", "-c", "while :; do :; done"]) for _ in range(os.cpu_count() or 2)]
cycles = 0
keys = synth = app = None
stalled_pid = None
try:
    end_at = time.monotonic() + SECONDS
    while time.monotonic() < end_at:
        cycles += 1
        if not ensure_server():
            fault("the JACK server did not start")
            break
        if not (keys and keys.alive()):
            if keys:
                keys.kill()
            keys = Client("keyboard", KEYS)
        if not (synth and synth.alive()):
            if synth:
                synth.kill()
            synth = Client("synth", SYNTH)
        if not (keys.alive() and synth.alive()):
            fault("a client did not come up")
            continue
        synth.lines.clear()
        app = Velora()
        if not traffic_passes(keys, synth):
            fault(f"no traffic through Velora (cycle {cycles})")
        stop = threading.Event()

        def play():
            note = 0
            while not stop.is_set():
                note = (note + 1) % 128
                keys.send(f"90 {note:02X} 40")
                keys.send(f"D0 {note:02X}")
                keys.send(f"80 {note:02X} 00")
                time.sleep(0.002)

        player = threading.Thread(target=play, daemon=True)
        player.start()
        time.sleep(random.uniform(0.2, 1.5))
        action = random.choice(["keyboard", "synth", "keyboard-return", "synth-return", "server",
                                "stall", "stall-start", "sigterm", "sigint", "sighup",
                                "sigkill"])
        kills[action] = kills.get(action, 0) + 1
        if action in ("keyboard-return", "synth-return"):
            doomed = keys if action == "keyboard-return" else synth
            doomed.kill()
            deadline = time.monotonic() + 30
            while doomed.port in jack_ports() and time.monotonic() < deadline:
                time.sleep(0.1)
            stop.set()
            player.join()
            started = Client("keyboard" if doomed is keys else "synth",
                             KEYS if doomed is keys else SYNTH)
            if doomed is keys:
                keys = started
            else:
                synth = started
            if started.alive():
                synth.lines.clear()
                if not traffic_passes(keys, synth):
                    fault(f"Velora did not take the {action.split('-')[0]} back (cycle {cycles})")
            app.end(signal.SIGTERM)
        elif action in ("keyboard", "synth"):
            (keys if action == "keyboard" else synth).kill()
            time.sleep(random.uniform(0.1, 1.0))
            app.end(signal.SIGTERM)
        elif action == "server":
            pid = server_pid()
            if pid:
                os.kill(pid, signal.SIGKILL)
            time.sleep(random.uniform(0.1, 1.0))
            app.end(signal.SIGTERM)
            keys.kill()
            synth.kill()
            server("stop")
        elif action in ("stall", "stall-start"):
            pid = server_pid()
            os.kill(pid, signal.SIGSTOP)
            stalled_pid = pid
            if action == "stall-start":
                app.end(signal.SIGTERM)
                app = Velora()  # starts while the server does not answer
                time.sleep(random.uniform(0.5, 4.0))
            else:
                time.sleep(random.uniform(0.1, 3.0))
            app.end(random.choice([signal.SIGTERM, signal.SIGINT, signal.SIGHUP]))
            os.kill(pid, signal.SIGCONT)
            stalled_pid = None
        else:
            app.end({"sigterm": signal.SIGTERM, "sigint": signal.SIGINT, "sighup": signal.SIGHUP,
                     "sigkill": signal.SIGKILL}[action])
        stop.set()
        player.join()
        settings_intact()
finally:
    if stalled_pid:
        os.kill(stalled_pid, signal.SIGCONT)
    if app and app.proc.poll() is None:
        app.proc.kill()
    for c in (keys, synth):
        if c:
            c.kill()
    for p in loaders:
        p.kill()
    server("stop")
    shutil.rmtree(work, ignore_errors=True)

summary = ", ".join(f"{k} {v}" for k, v in sorted(kills.items()))
print(f"stress: {cycles} cycles (seed {SEED}); injected: {summary}; faults: {len(faults)}")
sys.exit(1 if faults else 0)
