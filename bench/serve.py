"""fennimo-serve as a child process on a free loopback port, for the Python benchmarks."""

import os
import resource
import socket
import subprocess
import time


def allow_many_sockets():
    """Raises this process's open-file limit to the hard limit."""
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def start_server(server, folder, work):
    """Starts the server on FOLDER and returns (process, port) once it accepts connections."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    log = open(os.path.join(work, f"server-{port}.log"), "wb")
    process = subprocess.Popen([server, folder, f"127.0.0.1:{port}"], stdout=log,
                               stderr=subprocess.STDOUT)
    for _ in range(100):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return process, port
        except OSError:
            time.sleep(0.1)
    process.kill()
    raise SystemExit("the server did not start")


def status_kib(pid, key):
    """A figure of /proc/PID/status in kB, such as VmRSS or VmHWM."""
    with open(f"/proc/{pid}/status") as status:
        return int(next(line.split()[1] for line in status if line.startswith(key)))
