#!/usr/bin/python3
"""Compares the CPU time of qb-pipeline-bench with ffmpeg's Opus/WebM encode of the same file.

Runs both in turn RUNS times (default 3) and keeps the least CPU time of each, which is the
figure least disturbed by other work on the machine.

usage: pipeline_vs_ffmpeg.py BUILD_DIR IN.wav [RUNS]
"""
import os
import resource
import subprocess
import sys
import tempfile


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def timed(command):
    before = children_cpu()
    result = subprocess.run(command, check=True, capture_output=True, text=True)
    return children_cpu() - before, result.stdout.strip()


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__.strip())
    build, wav = sys.argv[1], sys.argv[2]
    runs = int(sys.argv[3]) if len(sys.argv) == 4 else 3
    ours, theirs, lines = [], [], []
    with tempfile.TemporaryDirectory() as folder:
        for _ in range(runs):
            cpu, line = timed([os.path.join(build, "bench", "qb-pipeline-bench"), wav,
                               os.path.join(folder, "pipeline.webm")])
            ours.append(cpu)
            lines.append(line)
            cpu, _ = timed(["ffmpeg", "-v", "error", "-nostdin", "-y", "-i", wav, "-ar", "48000",
                            "-ac", "1", "-c:a", "libopus", "-b:a", "32k", "-application", "voip",
                            "-f", "webm", os.path.join(folder, "ffmpeg.webm")])
            theirs.append(cpu)
    best = min(range(runs), key=lambda i: ours[i])
    print(lines[best])
    print(f"pipeline_cpu_s={ours[best]:.3f} ffmpeg_cpu_s={min(theirs):.3f} "
          f"ratio={ours[best] / min(theirs):.2f}")


if __name__ == "__main__":
    main()
