"""Sound on the PulseAudio server of tests/harness/session --pulse, for Python tests: clips
spoken into the virtual microphone in real time, and the speaker recorded from its monitor
with the chimes told apart by the way their pitch moves."""
import array
import os
import signal
import subprocess
import threading
import time

from tests.support import child_process
from tests.support.hang_limit import HANG_LIMIT

SESSION_DIR = os.environ.get("QB_SESSION_DIR", "")
MONITOR_RATE = 48000


def spoken_clip(name, sentence, lead_s=0.5, tail_s=0.7):
    """A WAV file of the sentence in a clear synthetic voice, with silence before it (the
    capture is still opening) and after it (the last words are still on their way)."""
    speech = os.path.join(SESSION_DIR, name + "-speech.wav")
    clip = os.path.join(SESSION_DIR, name + ".wav")
    subprocess.run(["flite", "-voice", "slt", "-t", sentence, "-o", speech], check=True)
    subprocess.run(["sox", speech, clip, "pad", str(lead_s), str(tail_s)], check=True)
    return clip


def silent_clip(name, seconds):
    """A WAV file of digital silence."""
    clip = os.path.join(SESSION_DIR, name + ".wav")
    subprocess.run(["sox", "-n", "-r", "16000", "-c", "1", clip, "trim", "0", str(seconds)], check=True)
    return clip


def play_into_microphone(clip):
    """Plays the clip into the virtual microphone; returns when it has been played."""
    subprocess.run(["paplay", "-d", "virt_mic_sink", clip], check=True, timeout=120)


def words_in_order(expected, heard):
    """The share of the expected words found in the heard text, in order."""
    found, rest = 0, heard.lower().split()
    for word in expected.lower().split():
        if word in rest:
            found += 1
            rest = rest[rest.index(word) + 1:]
    return found / len(expected.split())


class RoomNoise:
    """A quiet room heard by the virtual microphone: soft pink noise under whatever is played
    into it, as a real microphone never hears digital silence."""

    def __init__(self, seconds=900, volume=0.02):
        self.synth = child_process.start(
            ["sox", "-q", "-n", "-t", "raw", "-r", str(MONITOR_RATE), "-c", "1", "-b", "16", "-e", "signed", "-",
             "synth", str(seconds), "pinknoise", "vol", str(volume)], stdout=subprocess.PIPE)
        self.player = child_process.start(
            ["pacat", "--playback", "-d", "virt_mic_sink", "--raw", f"--rate={MONITOR_RATE}", "--channels=1",
             "--format=s16le"], stdin=self.synth.stdout)
        self.synth.stdout.close()  # pacat holds the pipe now

    def stop(self):
        child_process.stop(self.player)
        child_process.stop(self.synth)


class SpeakerMonitor:
    """Records what the speaker "virt_speaker" plays, as 48 kHz mono float samples."""

    def __init__(self, name):
        self.path = os.path.join(SESSION_DIR, name + "-speaker.raw")
        with open(self.path, "wb") as out:
            self.process = child_process.start(
                ["parecord", "-v", "--raw", "--latency-msec=20", "--format=float32le", f"--rate={MONITOR_RATE}",
                 "--channels=1", "-d", "virt_speaker.monitor"], stdout=out, stderr=subprocess.PIPE, text=True)
        connected = threading.Event()

        # parecord reports on standard error; it is read to its end so parecord never blocks.
        def read_reports():
            for line in self.process.stderr:
                if "Connected to device" in line:
                    connected.set()
            connected.set()
        threading.Thread(target=read_reports, daemon=True).start()
        connected.wait(HANG_LIMIT)
        if self.process.poll() is not None:
            raise RuntimeError("parecord did not connect to the speaker's monitor")

    def samples(self):
        """What has been recorded so far."""
        samples = array.array("f")
        with open(self.path, "rb") as f:
            data = f.read()
        samples.frombytes(data[:len(data) // 4 * 4])
        return samples

    def wait_for_chimes(self, expected, timeout=HANG_LIMIT):
        """Waits until the chimes heard so far are `expected` (see chimes()); gives what was
        heard then, or after `timeout` seconds."""
        deadline = time.monotonic() + timeout
        while True:
            heard = chimes(self.samples())
            if heard == expected or time.monotonic() > deadline:
                return heard
            time.sleep(0.1)

    def stop(self):
        self.process.send_signal(signal.SIGINT)
        child_process.stop(self.process)


def sounds(samples, loud=0.005, gap_s=0.02):
    """The stretches of sound in a recording as (start, end) sample indexes: sound louder
    than `loud`, with no quiet gap of `gap_s` or more inside."""
    gap = int(gap_s * MONITOR_RATE)
    found, start, last = [], None, None
    for index, sample in enumerate(samples):
        if abs(sample) <= loud:
            continue
        if start is None or index - last >= gap:
            if start is not None:
                found.append((start, last + 1))
            start = index
        last = index
    if start is not None:
        found.append((start, last + 1))
    return found


def pitch(samples):
    """The frequency of a plain tone, from its zero crossings, in Hz."""
    crossings = sum(1 for a, b in zip(samples, samples[1:]) if (a < 0) != (b < 0))
    return crossings * MONITOR_RATE / (2 * len(samples))


def chimes(samples):
    """Each sound of a recording as "rising", "falling", "steady" or "short": its pitch in
    the first 40 ms against its pitch in the last 60 ms (a chime is two tones one after the
    other, 0.16 s or more)."""
    found = []
    for start, end in sounds(samples):
        if end - start < 0.1 * MONITOR_RATE:
            found.append("short")
            continue
        first = pitch(samples[start:start + int(0.04 * MONITOR_RATE)])
        last = pitch(samples[end - int(0.06 * MONITOR_RATE):end])
        found.append("rising" if last > first * 1.2 else "falling" if first > last * 1.2 else "steady")
    return found
