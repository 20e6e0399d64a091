#!/usr/bin/env python3
"""Starts and stops the sandbox that tests, benchmarks and the demo run vorpane against.

    sandbox.py up   --dir D [--port 47443] [--account demo|empty] [--lifetime SECONDS]
    sandbox.py down --dir D
    sandbox.py status --dir D
    sandbox.py venv --python PY --out DIR

`up` stops whatever an earlier `up` left running in D, then lays out D:
    certs/       throw-away CA and server certificate (certs.sh)
    index/       wheels and PEP 503 simple index of the demo packages (index.py build)
    examples/    example archives served by the fake cloud
    bin/uv       the uv stand-in (mkbin.py)
    account.json what the fake cloud answers; rewrite it (atomically) to change that
    requests.log one JSON line per request the fake cloud saw (emptied by `up`)
    index_requests.log  one JSON line per request the index server saw
    index_auth   "USER:PASSWORD" the index requires (basic auth), made once per D, mode 0600
    logs/        stdout/stderr of the two servers
    pids         "NAME PID" per line for `down`
    env.json     SSL_CERT_FILE, cloud_port, index_url, pip_location, bin_dir, python, ...
    env.sh       export lines: SSL_CERT_FILE and PATH with bin/ first
and starts the index server and the fake cloud in the background. Whatever is unchanged
since the last `up` in the same D (certificates, wheels, archives) is kept, so a warm start
takes a fraction of a second.

The demo account's data lives in demo_account.json beside this file.
"""

from __future__ import annotations

import argparse
import base64
import gzip
import io
import json
import os
import random
import secrets
import signal
import socket
import ssl
import subprocess
import sys
import tarfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import index as index_mod  # noqa: E402
import mkbin  # noqa: E402

DEFAULT_PORT = 47443
DEMO_ACCOUNT = os.path.join(HERE, "demo_account.json")
# Keys of demo_account.json that describe what the sandbox builds, not what the cloud answers.
BUILD_KEYS = ("wheels", "examples")
START_TIMEOUT = 15.0
STOP_TIMEOUT = 5.0
DEFAULT_LIFETIME = 6 * 3600
SERVER_SCRIPTS = ("fake_cloud.py", "index.py")


def log(message: str) -> None:
    print(f"sandbox: {message}", file=sys.stderr, flush=True)


def write_atomically(path: str, text: str, mode: int | None = None) -> None:
    tmp = f"{path}.tmp{os.getpid()}"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    if mode is not None:
        os.chmod(tmp, mode)
    os.replace(tmp, path)


def sandbox_python() -> str:
    return mkbin.find_interpreter("3.11") or sys.executable


# ----- processes ----------------------------------------------------------------------

def read_pids(d: str) -> list[tuple[str, int]]:
    try:
        with open(os.path.join(d, "pids"), encoding="utf-8") as f:
            lines = f.read().splitlines()
    except FileNotFoundError:
        return []
    out = []
    for line in lines:
        parts = line.split()
        if len(parts) == 2 and parts[1].isdigit():
            out.append((parts[0], int(parts[1])))
    return out


def is_ours(pid: int, d: str) -> bool:
    """True when pid is still one of our servers for sandbox d (not a recycled pid)."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            args = [a.decode("utf-8", "replace") for a in f.read().split(b"\0") if a]
    except OSError:
        return False
    if not any(os.path.basename(a) in SERVER_SCRIPTS for a in args):
        return False
    real = os.path.realpath(d)
    return any(os.path.realpath(a).startswith(real + os.sep) or os.path.realpath(a) == real
               for a in args if a.startswith("/"))


def alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    # A zombie of ours (we are its parent only within `up`) counts as gone.
    try:
        with open(f"/proc/{pid}/stat", encoding="utf-8") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def stop_all(d: str) -> list[str]:
    """Stops every server recorded in d/pids; returns the names stopped."""
    stopped = []
    victims = [(name, pid) for name, pid in read_pids(d) if is_ours(pid, d)]
    for name, pid in victims:
        try:
            os.kill(pid, signal.SIGTERM)
            stopped.append(name)
        except ProcessLookupError:
            pass
    deadline = time.monotonic() + STOP_TIMEOUT
    for name, pid in victims:
        while alive(pid) and time.monotonic() < deadline:
            time.sleep(0.02)
        if alive(pid):
            log(f"{name} (pid {pid}) ignored SIGTERM; killing it")
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
    try:
        os.remove(os.path.join(d, "pids"))
    except FileNotFoundError:
        pass
    return stopped


def spawn(d: str, name: str, argv: list[str]) -> subprocess.Popen:
    logs = os.path.join(d, "logs")
    os.makedirs(logs, exist_ok=True)
    with open(os.path.join(logs, f"{name}.out"), "wb") as out, \
            open(os.path.join(logs, f"{name}.err"), "wb") as err:
        # A session of its own: the server outlives this script and the caller's terminal.
        return subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                start_new_session=True, close_fds=True, cwd=d)


def wait_for_portfile(proc: subprocess.Popen, path: str, name: str, d: str,
                      deadline: float) -> int:
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            message = tail(os.path.join(d, "logs", f"{name}.err")).strip()
            if "cannot listen" in message:
                message += ("\n(another sandbox may hold the port: stop it with "
                            "`sandbox.py down --dir ITS_DIR`, or pass --port 0)")
            raise SystemExit(f"sandbox: {name} exited with status {proc.returncode}: {message}")
        try:
            with open(path, encoding="utf-8") as f:
                text = f.read().strip()
            if text:
                return int(text)
        except (FileNotFoundError, ValueError):
            pass
        time.sleep(0.01)
    raise SystemExit(f"sandbox: {name} did not start within {START_TIMEOUT:.0f} s")


def tail(path: str, limit: int = 2000) -> str:
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()[-limit:]
    except FileNotFoundError:
        return ""


def index_credentials(d: str) -> tuple[str, str]:
    """The user and password the index requires: kept in D/index_auth, made on first use."""
    path = os.path.join(d, "index_auth")
    try:
        with open(path, encoding="utf-8") as f:
            user, _, password = f.read().strip().partition(":")
        if user and password:
            return user, password
    except FileNotFoundError:
        pass
    user, password = "sandbox-index", secrets.token_urlsafe(18)
    write_atomically(path, f"{user}:{password}\n", 0o600)
    return user, password


def wait_for_index(port: int, user: str, password: str, deadline: float) -> None:
    url = f"http://127.0.0.1:{port}/simple/"
    request = urllib.request.Request(url, headers={
        "Authorization": "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()})
    last = None
    while time.monotonic() < deadline:
        try:
            with urllib.request.urlopen(request, timeout=2) as resp:
                if resp.status == 200:
                    return
        except OSError as exc:
            last = exc
        time.sleep(0.02)
    raise SystemExit(f"sandbox: the index at {url} does not answer: {last}")


def wait_for_cloud(port: int, ca_file: str, deadline: float) -> None:
    """A TLS handshake with certificate check; sends no request, so nothing is logged."""
    context = ssl.create_default_context(cafile=ca_file)
    last = None
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=2) as sock:
                with context.wrap_socket(sock, server_hostname="core.cloud.localhost"):
                    return
        except (OSError, ssl.SSLError) as exc:
            last = exc
        time.sleep(0.02)
    raise SystemExit(f"sandbox: the fake cloud on port {port} does not answer: {last}")


# ----- build steps --------------------------------------------------------------------

def make_certs(d: str) -> str:
    certs = os.path.join(d, "certs")
    proc = subprocess.run(["bash", os.path.join(HERE, "certs.sh"), certs],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if proc.returncode != 0:
        raise SystemExit(f"sandbox: certs.sh failed:\n{proc.stdout}")
    return certs


def random_bytes(name: str, size: int) -> bytes:
    """Incompressible but reproducible content, so archives span several 64 KiB chunks."""
    return random.Random(name).randbytes(size)


def make_archive(path: str, content: dict) -> None:
    members = [(n, c.encode("utf-8")) for n, c in (content.get("files") or {}).items()]
    members += [(n, random_bytes(n, int(size))) for n, size in (content.get("random_files") or {}).items()]
    dirs = sorted({os.path.dirname(n) for n, _ in members if os.path.dirname(n)})
    # Parents before children, with every intermediate directory listed.
    all_dirs = sorted({"/".join(p.split("/")[:i + 1]) for p in dirs
                       for i in range(len(p.split("/")))})
    raw = io.BytesIO()
    with gzip.GzipFile(filename="", mode="wb", fileobj=raw, mtime=0) as gz:
        with tarfile.open(fileobj=gz, mode="w", format=tarfile.PAX_FORMAT) as tar:
            for dname in all_dirs:
                info = tarfile.TarInfo(dname)
                info.type = tarfile.DIRTYPE
                info.mode = 0o755
                info.mtime = 1577836800
                tar.addfile(info)
            for name, data in sorted(members):
                info = tarfile.TarInfo(name)
                info.size = len(data)
                info.mode = 0o644
                info.mtime = 1577836800
                tar.addfile(info, io.BytesIO(data))
    write_bytes_atomically(path, raw.getvalue())


def write_bytes_atomically(path: str, data: bytes) -> None:
    tmp = f"{path}.tmp{os.getpid()}"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def make_examples(d: str, examples: dict) -> str:
    out = os.path.join(d, "examples")
    os.makedirs(out, exist_ok=True)
    stamp_path = os.path.join(out, ".build-stamp")
    stamp = json.dumps(examples, sort_keys=True)
    current = os.path.isfile(stamp_path) and open(stamp_path, encoding="utf-8").read() == stamp
    if current and all(os.path.isfile(os.path.join(out, n)) for n in examples):
        return out
    for name in os.listdir(out):
        if name.endswith(".tar.gz"):
            os.remove(os.path.join(out, name))
    for name, content in examples.items():
        make_archive(os.path.join(out, name), content)
    write_atomically(stamp_path, stamp)
    return out


# ----- commands -----------------------------------------------------------------------

def cmd_up(args) -> int:
    t0 = time.monotonic()
    d = os.path.abspath(args.dir)
    os.makedirs(d, exist_ok=True)
    stop_all(d)
    python = sandbox_python()

    with open(DEMO_ACCOUNT, encoding="utf-8") as f:
        demo = json.load(f)

    certs = make_certs(d)
    ca_file = os.path.join(certs, "ca.pem")
    index_dir = os.path.join(d, "index")
    index_mod.build(index_dir, demo["wheels"])
    examples_dir = make_examples(d, demo["examples"])
    bin_dir = os.path.join(d, "bin")
    mkbin.install(bin_dir, python)

    for stale in ("port", "index.port", "requests.log", "connections.log", "index_requests.log"):
        try:
            os.remove(os.path.join(d, stale))
        except FileNotFoundError:
            pass
    # The fake cloud reads account.json on every request; give it credentials from the start.
    account = {"token_id": demo["token_id"], "token": demo["token"]}
    write_atomically(os.path.join(d, "account.json"), json.dumps(account, indent=2) + "\n")

    lifetime = str(args.lifetime)
    index_user, index_password = index_credentials(d)
    index_proc = spawn(d, "index", [
        python, "-I", os.path.join(HERE, "index.py"), "serve", "--root", index_dir,
        "--port", "0", "--portfile", os.path.join(d, "index.port"),
        "--log", os.path.join(d, "index_requests.log"), "--lifetime", lifetime,
        "--auth-file", os.path.join(d, "index_auth")])
    cloud_proc = spawn(d, "cloud", [
        python, "-I", os.path.join(HERE, "fake_cloud.py"), "--port", str(args.port),
        "--state", d, "--cert", os.path.join(certs, "server.pem"),
        "--key", os.path.join(certs, "server.key"), "--lifetime", lifetime])
    write_atomically(os.path.join(d, "pids"),
                     f"index {index_proc.pid}\ncloud {cloud_proc.pid}\n")

    try:
        deadline = time.monotonic() + START_TIMEOUT
        index_port = wait_for_portfile(index_proc, os.path.join(d, "index.port"), "index", d, deadline)
        cloud_port = wait_for_portfile(cloud_proc, os.path.join(d, "port"), "cloud", d, deadline)
        wait_for_index(index_port, index_user, index_password, deadline)
        wait_for_cloud(cloud_port, ca_file, deadline)
    except BaseException:
        stop_all(d)
        raise

    index_url = f"http://127.0.0.1:{index_port}/simple"
    # What the cloud's /pip redirect hands out: the index address with its credentials.
    pip_location = f"http://{index_user}:{index_password}@127.0.0.1:{index_port}/simple"
    if args.account == "demo":
        account = {k: v for k, v in demo.items() if k not in BUILD_KEYS and not k.startswith("_")}
        account["pip_location"] = pip_location
        account["examples_dir"] = examples_dir
    write_atomically(os.path.join(d, "account.json"), json.dumps(account, indent=2) + "\n")

    env = {
        "SSL_CERT_FILE": ca_file,
        "cloud_port": cloud_port,
        "cloud_hosts": {"token": f"token.cloud.localhost:{cloud_port}",
                        "core": f"core.cloud.localhost:{cloud_port}"},
        "index_url": index_url,
        "index_port": index_port,
        "index_user": index_user,
        "index_password": index_password,
        "pip_location": pip_location,
        "bin_dir": bin_dir,
        "uv": os.path.join(bin_dir, "uv"),
        "python": python,
        "state_dir": d,
        "account_file": os.path.join(d, "account.json"),
        "requests_log": os.path.join(d, "requests.log"),
        "examples_dir": examples_dir,
        "account": args.account,
        "pids": {"index": index_proc.pid, "cloud": cloud_proc.pid},
    }
    write_atomically(os.path.join(d, "env.json"), json.dumps(env, indent=2) + "\n")
    write_atomically(os.path.join(d, "env.sh"), (
        "# Source this file to run vorpane against the sandbox.\n"
        f"export SSL_CERT_FILE={sh_quote(ca_file)}\n"
        f"export PATH={sh_quote(bin_dir)}:\"$PATH\"\n"))
    # The Popen objects are dropped without wait(): the servers live on in their own sessions.
    index_proc.returncode = cloud_proc.returncode = 0
    print(json.dumps(env))
    log(f"up in {time.monotonic() - t0:.2f} s: cloud on 127.0.0.1:{cloud_port}, "
        f"index at {index_url}")
    return 0


def sh_quote(text: str) -> str:
    return "'" + text.replace("'", "'\"'\"'") + "'"


def cmd_down(args) -> int:
    d = os.path.abspath(args.dir)
    if os.path.isdir(d):
        stopped = stop_all(d)
        if stopped:
            log("stopped " + ", ".join(stopped))
    return 0


def cmd_status(args) -> int:
    d = os.path.abspath(args.dir)
    running = [(n, p) for n, p in read_pids(d) if is_ours(p, d) and alive(p)]
    for name, pid in running:
        print(f"{name} {pid}")
    return 0 if running else 1


def cmd_venv(args) -> int:
    python = args.python
    if not os.sep in python:
        # A bare version such as "3.9" means pyenv's interpreter of that version.
        python = mkbin.find_interpreter(python.removeprefix("python")) or python
    proc = subprocess.run([python, "-m", "venv", "--without-pip", args.out])
    return proc.returncode


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="command", required=True)
    p_up = sub.add_parser("up", help="(re)start the sandbox in DIR")
    p_up.add_argument("--dir", required=True)
    p_up.add_argument("--port", type=int, default=DEFAULT_PORT,
                      help=f"fake cloud port on 127.0.0.1 (default {DEFAULT_PORT}; 0: any)")
    p_up.add_argument("--account", choices=("demo", "empty"), default="demo",
                      help="demo: the demo account; empty: credentials only")
    p_up.add_argument("--lifetime", type=float, default=DEFAULT_LIFETIME,
                      help="servers stop by themselves after this many seconds (0: never)")
    p_down = sub.add_parser("down", help="stop the sandbox in DIR")
    p_down.add_argument("--dir", required=True)
    p_status = sub.add_parser("status", help="list running servers; exit 1 when none")
    p_status.add_argument("--dir", required=True)
    p_venv = sub.add_parser("venv", help="make a virtual environment without pip")
    p_venv.add_argument("--python", required=True, help="interpreter path, or a version like 3.9")
    p_venv.add_argument("--out", required=True)
    args = parser.parse_args(argv)
    handlers = {"up": cmd_up, "down": cmd_down, "status": cmd_status, "venv": cmd_venv}
    return handlers[args.command](args)


if __name__ == "__main__":
    sys.exit(main())
