#!/usr/bin/python3
"""Compares the CPU time of qb-pipeline-bench with ffmpeg's Opus/WebM encode of the same file.

usage: pipeline_vs_ffmpeg.py BUILD_DIR IN.wav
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
    if len(sys.argv) != 3:
        sys.exit(__doc__.strip())
    build, wav = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory() as folder:
        ours, line = timed([os.path.join(build, "bench", "qb-pipeline-bench"), wav,
                            os.path.join(folder, "pipeline.webm")])
        theirs, _ = timed(["ffmpeg", "-v", "error", "-nostdin", "-i", wav, "-ar", "48000", "-ac", "1",
                           "-c:a", "libopus", "-b:a", "32k", "-application", "voip", "-f", "webm",
                           os.path.join(folder, "ffmpeg.webm")])
    print(line)
    print(f"pipeline_cpu_s={ours:.3f} ffmpeg_cpu_s={theirs:.3f} ratio={ours / theirs:.2f}")


if __name__ == "__main__":
    main()
