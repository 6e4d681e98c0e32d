"""A display number of its own that leads to the session's X display and counts the clients
that come through it. A program given this number finds a working display, and the test
knows whether the program opened it at all: no window, key grab or drawing goes without."""
import os
import socket
import threading

# Display numbers far above those Xvfb and desktops take.
_FIRST_NUMBER = 900
_LAST_NUMBER = 999


def _abstract_socket_name(number):
    # libxcb tries this name before the socket file of the same number.
    return f"\0/tmp/.X11-unix/X{number}"


def _session_socket_file():
    number = os.environ["DISPLAY"].split(":")[1].split(".")[0]
    return f"/tmp/.X11-unix/X{number}"


def _pump(source, sink):
    """Copies `source` into `sink` until `source` ends, then ends `sink`'s sending side."""
    try:
        while data := source.recv(65536):
            sink.sendall(data)
        sink.shutdown(socket.SHUT_WR)
    except OSError:
        pass


class DisplayDoor:
    def __init__(self):
        self._listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.display = self._bind_free_number()
        self._listener.listen()
        self._target = _session_socket_file()
        self._lock = threading.Lock()
        self._clients = 0
        threading.Thread(target=self._accept, daemon=True).start()

    def _bind_free_number(self):
        for number in range(_FIRST_NUMBER, _LAST_NUMBER + 1):
            try:
                self._listener.bind(_abstract_socket_name(number))
                return f":{number}"
            except OSError:
                continue
        raise RuntimeError("every display number of the door is taken")

    def _accept(self):
        while True:
            try:
                client, _ = self._listener.accept()
            except OSError:
                return  # closed
            with self._lock:
                self._clients += 1
            server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            server.connect(self._target)
            for source, sink in ((client, server), (server, client)):
                threading.Thread(target=_pump, args=(source, sink), daemon=True).start()

    def clients(self):
        """How many clients have opened the display through the door so far."""
        with self._lock:
            return self._clients

    def close(self):
        self._listener.shutdown(socket.SHUT_RDWR)
        self._listener.close()
