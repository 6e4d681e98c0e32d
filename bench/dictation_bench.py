#!/usr/bin/python3
"""Figures of whole dictations: the real program, the local test service answering at once,
a synthetic voice spoken into the virtual microphone and the X11 dictation shortcut
(Ctrl+Space) pressed through XTest as a keyboard presses it.

  stop press -> end message   from the shortcut's press (time.monotonic: CLOCK_MONOTONIC) to
                              the "at_us" stamp of the stream's end message in the service's
                              record, on the same clock; target: median <= 8 ms
  answer -> words pasted      between the timing lines "answer received" and "words pasted",
                              less the paste's fixed waits (insertion/paste.h PasteTimings);
                              target: median <= 6 ms
  CPU while recording         the program's utime + stime (/proc/PID/stat) over the recording
                              span, as a share of one core; target <= 3 %
  wake-ups while recording    context switches of all the program's threads over that span,
                              per second; both also by thread
  memory                      VmRSS when idle, the most while recording, and after each
                              dictation: it must level off (run with 50 dictations to see it)

usage: bench/run_dictation_bench BUILD_DIR [RUNS] [REPEATS]   (the sentence is spoken REPEATS
       times in a row in each dictation, 1 by default; 10 makes dictations of about 35 s. This
       script runs inside tests/harness/session --x11 --bus --pulse:
       dictation_bench.py PROGRAM TEST_SERVICE RUNS REPEATS)
"""
import os
import re
import statistics
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from Xlib import X, XK, display  # noqa: E402
from Xlib.ext import xtest  # noqa: E402

from tests.support.session_audio import play_into_microphone, spoken_clip  # noqa: E402
from tests.service.test_service import TestService, requests_to, text_frames  # noqa: E402
from tests.system.program import SOURCE_DIR, FocusedEntry, Notifications, Program, wait_for, write_settings  # noqa: E402

SENTENCE = "the weather is nice today and the sun is shining"
TICKS_PER_SECOND = os.sysconf("SC_CLK_TCK")


class Shortcut:
    """The dictation shortcut Ctrl+Space, pressed and released through XTest."""

    def __init__(self):
        self.display = display.Display()
        self.control = self.display.keysym_to_keycode(XK.string_to_keysym("Control_L"))
        self.space = self.display.keysym_to_keycode(XK.string_to_keysym("space"))

    def press(self):
        """Presses the shortcut; gives the monotonic time of the key press that completes it."""
        xtest.fake_input(self.display, X.KeyPress, self.control)
        self.display.sync()
        pressed_at = time.monotonic()
        xtest.fake_input(self.display, X.KeyPress, self.space)
        self.display.sync()
        xtest.fake_input(self.display, X.KeyRelease, self.space)
        xtest.fake_input(self.display, X.KeyRelease, self.control)
        self.display.sync()
        return pressed_at


def paste_fixed_waits_ms():
    """The waits a Shift+Insert paste on X11 makes by design: before the keys, before the
    Space, and one gap between each two key events of a layer (four paste key events, then
    the Space's press and release)."""
    with open(os.path.join(SOURCE_DIR, "insertion", "paste.h")) as f:
        struct = re.search(r"struct PasteTimings \{(.*?)\n\};", f.read(), re.S).group(1)
    waits = {name: int(ms) for name, ms in re.findall(r"milliseconds (\w+)\{(\d+)\}", struct)}
    return waits["before_keys"] + waits["before_space"] + waits["x11_key_gap"] * ((4 - 1) + (2 - 1))


def cpu_seconds(stat_path):
    """utime + stime of a process or thread, from its stat file."""
    with open(stat_path) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS_PER_SECOND


def thread_figures(pid):
    """{thread id: (thread name, CPU seconds, voluntary + involuntary context switches)} of the
    process's threads now."""
    threads = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                name = f.read().strip()
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                counts = re.findall(r"^(?:non)?voluntary_ctxt_switches:\s+(\d+)", f.read(), re.M)
            threads[tid] = (name, cpu_seconds(f"/proc/{pid}/task/{tid}/stat"), sum(int(n) for n in counts))
        except (FileNotFoundError, ProcessLookupError):  # the thread has just ended
            pass
    return threads


def by_thread_name(before, after):
    """{thread name: (CPU seconds, wake-ups)} between two thread_figures() readings."""
    used = {}
    for tid, (name, seconds, switches) in after.items():
        _, seconds_before, switches_before = before.get(tid, (name, 0, 0))
        cpu, woke = used.get(name, (0, 0))
        used[name] = (cpu + seconds - seconds_before, woke + switches - switches_before)
    return used


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"^VmRSS:\s+(\d+) kB", f.read(), re.M).group(1))


class RecordingSampler:
    """Samples the program every 20 ms while it runs: the most VmRSS seen, and each thread's
    last figures, so threads that end during the recording (a chime, a connect) still count."""

    def __init__(self, pid):
        self.pid, self.peak, self.threads, self._done = pid, 0, thread_figures(pid), threading.Event()
        self._thread = threading.Thread(target=self._sample)
        self._thread.start()

    def _sample(self):
        while not self._done.wait(0.02):
            self.peak = max(self.peak, rss_kib(self.pid))
            self.threads.update(thread_figures(self.pid))

    def stop(self):
        """Gives the most VmRSS and the threads' figures, read once more now."""
        self._done.set()
        self._thread.join()
        self.threads.update(thread_figures(self.pid))
        return self.peak, self.threads


def dictate(program, service, entry, shortcut, clip):
    """One dictation; gives its figures."""
    service.reset()
    lines_before = len(program.timing_lines())
    shortcut.press()
    service.wait_for("the recording's stream", lambda r: any(text_frames(s, "start") for s in r["streams"]))
    started, cpu_before = time.monotonic(), cpu_seconds(f"/proc/{program.pid}/stat")
    threads_before = thread_figures(program.pid)
    sampler = RecordingSampler(program.pid)
    play_into_microphone(clip)
    span, cpu_used = time.monotonic() - started, cpu_seconds(f"/proc/{program.pid}/stat") - cpu_before
    rss_recording, threads_seen = sampler.stop()
    threads_used = by_thread_name(threads_before, threads_seen)
    stop_pressed = shortcut.press()
    end = service.wait_for("the end message",
                           lambda r: [f for s in r["streams"] for f in text_frames(s, "end")])[0]
    wait_for("the words pasted",
             lambda: any(label == "words pasted" for _, label in program.timing_lines()[lines_before:]))
    # The timing report goes out just before the program returns to idle.
    service.wait_for("the timing report", lambda r: requests_to(r, "/v1/transcribe/timing"))
    if not entry.text().endswith("test transcript "):
        sys.exit(f"the entry holds {entry.text()!r}")
    stages = {label: ms for ms, label in program.timing_lines()[lines_before:]}
    return {
        "stop_to_end_ms": end["at_us"] / 1000 - stop_pressed * 1000,
        "answer_to_pasted_ms": stages["words pasted"] - stages["answer received"],
        "stages_ms": stages,
        "cpu_seconds": cpu_used,
        "by_thread": threads_used,
        "wakeups": sum(woke for _, woke in threads_used.values()),
        "recording_seconds": span,
        "rss_recording_kib": rss_recording,
        "rss_after_kib": rss_kib(program.pid),
    }


def summary(values):
    ordered = sorted(values)
    return f"median {statistics.median(ordered):.2f}  min {ordered[0]:.2f}  max {ordered[-1]:.2f}"


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__.strip())
    program_path, service_path, runs, repeats = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    fixed = paste_fixed_waits_ms()
    clip = spoken_clip("bench", ". ".join([SENTENCE] * repeats))
    write_settings({"setup_done": True, "shortcut": "Ctrl+Space"})
    service = TestService(service_path)
    notifications = Notifications()
    program = Program(program_path, ["--hidden"], {"QUORBELL_API_BASE": service.base, "QUORBELL_TIMING": "1"})
    entry = None
    try:
        program.wait_on_bus()
        entry = FocusedEntry("Dictation target")
        shortcut = Shortcut()
        time.sleep(2)  # the start-up jobs (the voice gate's model, identify ...) settle
        rss_idle = rss_kib(program.pid)
        load_before = os.getloadavg()[0]
        figures = [dictate(program, service, entry, shortcut, clip) for _ in range(runs)]
        rss_idle_after = rss_kib(program.pid)
    finally:
        for part in (entry, program, notifications, service):
            if part:
                part.stop()

    def column(key):
        return [run[key] for run in figures]

    stop_to_end = statistics.median(column("stop_to_end_ms"))
    paste_overhead = statistics.median(column("answer_to_pasted_ms")) - fixed
    cpu = sum(column("cpu_seconds")) / sum(column("recording_seconds")) * 100
    wakeups = sum(column("wakeups")) / sum(column("recording_seconds"))
    print(f"dictation bench, {runs} dictations of {SENTENCE!r} × {repeats}; load average {load_before:.1f} -> "
          f"{os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
    print(f"  stop press -> end message on the wire (ms): {summary(column('stop_to_end_ms'))}   target <= 8")
    print(f"  answer received -> words pasted (ms):       {summary(column('answer_to_pasted_ms'))}   "
          f"fixed waits {fixed}, overhead {paste_overhead:.2f}; target <= 6")
    print(f"  CPU while recording (% of one core):        {cpu:.2f} over "
          f"{sum(column('recording_seconds')):.1f} s of recording   target <= 3")
    print(f"  wake-ups while recording (per second):      {wakeups:.0f}")
    print(f"  VmRSS (MiB): idle at start {rss_idle / 1024:.1f}, while recording at most "
          f"{max(column('rss_recording_kib')) / 1024:.1f}, idle after the dictations {rss_idle_after / 1024:.1f}")
    after = column("rss_after_kib")
    marks = sorted({0, 4, 9, 24, len(after) - 1} & set(range(len(after))))
    print("  VmRSS after dictation n (MiB): " + ", ".join(f"{n + 1}: {after[n] / 1024:.1f}" for n in marks))
    print("  median time after the stop press (timing lines, ms):")
    for label in figures[0]["stages_ms"]:
        times = [run["stages_ms"][label] for run in figures if label in run["stages_ms"]]
        print(f"    {statistics.median(times):6.1f}  {label}")
    print("  while recording by thread: CPU (% of one core), wake-ups (per second)")
    by_thread = {}
    for run in figures:
        for name, (seconds, woke) in run["by_thread"].items():
            cpu_sum, woke_sum = by_thread.get(name, (0, 0))
            by_thread[name] = (cpu_sum + seconds, woke_sum + woke)
    recorded = sum(column("recording_seconds"))
    for name, (seconds, woke) in sorted(by_thread.items(), key=lambda item: (-item[1][0], -item[1][1]))[:8]:
        print(f"    {seconds / recorded * 100:6.2f} {woke / recorded:6.1f}  {name}")
    met = stop_to_end <= 8 and paste_overhead <= 6 and cpu <= 3
    print("all targets met" if met else "a target was missed")
    return 0 if met else 2


if __name__ == "__main__":
    sys.exit(main())
