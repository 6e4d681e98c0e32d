#!/usr/bin/python3
"""Figures of the program at rest in the tray, of a second start, and of the settings window's
cost: the real program on a private desktop, started as the desktop starts it ("--hidden").

  at rest              VmRSS, threads by name, CPU and wake-ups (context switches of all its
                       threads) over a quiet span; whether WebKit, JavaScriptCore or an OpenGL
                       stack is mapped; targets: at most 60 MiB, no wake-ups, none mapped
  second start         exec to exit of "quorbell --toggle" handing over to the running
                       instance (pairs of toggles, so each recording is cancelled at once),
                       its CPU time and the machine's load average; target: median <= 60 ms
  settings window      VmRSS with the window open, and at rest again after it closed

usage: bench/run_rest_bench BUILD_DIR [TOGGLES]   (this script runs inside
       tests/harness/session --x11 --bus --pulse: rest_bench.py PROGRAM TOGGLES)
"""
import os
import re
import resource
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from tests.system.program import Program, close_until_gone, settings_window, wait_for, write_settings  # noqa: E402

QUIET_SECONDS = 10
TICKS_PER_SECOND = os.sysconf("SC_CLK_TCK")
HEAVY_LIBRARIES = re.compile(r"libwebkit2gtk|libjavascriptcoregtk|libEGL|libGLX|libGL\.|libgbm|libLLVM|swrast|dri")


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"^VmRSS:\s+(\d+) kB", f.read(), re.M).group(1)) / 1024


def threads(pid):
    """{thread id: (name, context switches, CPU seconds)} of the process's threads now."""
    found = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                status = f.read()
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except (FileNotFoundError, ProcessLookupError):  # the thread has just ended
            continue
        name = re.search(r"^Name:\s+(.*)$", status, re.M).group(1)
        switches = sum(int(n) for n in re.findall(r"^(?:non)?voluntary_ctxt_switches:\s+(\d+)", status, re.M))
        found[tid] = (name, switches, (int(fields[11]) + int(fields[12])) / TICKS_PER_SECOND)
    return found


def heavy_libraries(pid):
    with open(f"/proc/{pid}/maps") as f:
        paths = {line.split()[-1] for line in f if "/" in line}
    return sorted(os.path.basename(p) for p in paths if HEAVY_LIBRARIES.search(os.path.basename(p)))


def at_rest(pid, title):
    """Prints the figures of a quiet span; gives (resident MiB, wake-ups per second)."""
    before = threads(pid)
    time.sleep(QUIET_SECONDS)
    after = threads(pid)
    resident = rss_mib(pid)
    wakeups, cpu, by_name = 0, 0.0, {}
    for tid, (name, switches, seconds) in after.items():
        _, switches_before, seconds_before = before.get(tid, (name, 0, 0.0))
        woke = switches - switches_before
        wakeups += woke
        cpu += seconds - seconds_before
        count, woken = by_name.get(name, (0, 0))
        by_name[name] = (count + 1, woken + woke)
    print(f"  {title}:")
    print(f"    VmRSS {resident:.1f} MiB; {len(after)} threads; CPU {cpu / QUIET_SECONDS * 100:.3f} % of one core; "
          f"{wakeups / QUIET_SECONDS:.1f} wake-ups/s over {QUIET_SECONDS} s")
    print("    threads (count × name: wake-ups in the span): " +
          ", ".join(f"{count}×{name}: {woken}" for name, (count, woken) in sorted(by_name.items())))
    print(f"    heavy libraries mapped: {', '.join(heavy_libraries(pid)) or 'none'}")
    return resident, wakeups / QUIET_SECONDS


def children_cpu_ms():
    used = resource.getrusage(resource.RUSAGE_CHILDREN)
    return (used.ru_utime + used.ru_stime) * 1000


def second_start_ms(program, toggles):
    """Exec to exit of each second start, and the CPU time each took (less sensitive to the
    machine's load than the time it took), both in ms."""
    times, cpu = [], []
    for i in range(toggles):
        cpu_before = children_cpu_ms()
        started = time.monotonic()
        done = subprocess.run([program.path, "--toggle"], env=program.env, capture_output=True)
        times.append((time.monotonic() - started) * 1000)
        cpu.append(children_cpu_ms() - cpu_before)
        if done.returncode != 0:
            sys.exit(f"the second start exited {done.returncode}: {done.stderr!r}")
        # The second toggle of each pair cancels the recording the first one started.
        time.sleep(0.2 if i % 2 == 0 else 1.5)
    return times, cpu


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__.strip())
    program_path, toggles = sys.argv[1], int(sys.argv[2])
    write_settings({"setup_done": True, "sounds": False})
    program = Program(program_path, ["--hidden"])
    try:
        program.wait_on_bus()
        time.sleep(3)  # the start-up jobs (the voice gate's model, identify ...) settle
        print("rest bench")
        resident, wakeups = at_rest(program.pid, "at rest, no window yet")
        load = os.getloadavg()[0]
        times, cpu = second_start_ms(program, toggles)
        ordered = sorted(times)
        print(f"  second start \"--toggle\", exec to exit (ms): median {statistics.median(ordered):.1f}  "
              f"min {ordered[0]:.1f}  max {ordered[-1]:.1f} over {len(times)}   target <= 60")
        print(f"    its CPU time (ms): median {statistics.median(cpu):.1f}  min {min(cpu):.1f}; "
              f"load average {load:.1f} -> {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
        program.second_start("--settings")
        window = wait_for("the settings window", settings_window)
        time.sleep(3)
        print(f"  settings window open: VmRSS {rss_mib(program.pid):.1f} MiB")
        close_until_gone(window)
        time.sleep(5)
        at_rest(program.pid, "at rest after the settings window closed")
        program.running()
    finally:
        program.stop()
    met = resident <= 60 and wakeups == 0 and statistics.median(times) <= 60
    print("all targets met" if met else "a target was missed")
    return 0 if met else 2


if __name__ == "__main__":
    sys.exit(main())
