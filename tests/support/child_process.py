"""Helper programs a Python test runs beside itself. Each one ends with the test's process,
even one that crashed, so none of them keeps the test runner's output open."""
import ctypes
import signal
import subprocess

_PR_SET_PDEATHSIG = 1
_libc = ctypes.CDLL(None, use_errno=True)


def _end_with_parent():
    _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL)


def start(args, **options):
    """subprocess.Popen for a child that is killed when the test's process ends."""
    return subprocess.Popen(args, preexec_fn=_end_with_parent, **options)


def stop(process, timeout=10):
    """Ends the child by its process id: SIGTERM, then SIGKILL after `timeout` seconds."""
    if process.poll() is None:
        process.terminate()
    try:
        process.wait(timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
