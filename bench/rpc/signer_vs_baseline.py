#!/usr/bin/env python3
"""identity-signer beside the Go baseline signing service, in the same run on loopback.

For 1, 8 and 32 clients that make signing requests one after another, each on a new connection,
prints requests per second, p99 latency and server CPU per connection of both services, with
the ratios ours/baseline. The baseline is built from ../shared/baselines/go-signer when Go is
installed; without Go only our figures are printed, and the output says so.

    signer_vs_baseline.py BUILD_DIR
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

LEVELS = [(1, 200), (8, 60), (32, 25)]  # clients, requests per client
ROUNDS = 3  # per level and service, alternating; the median is printed
WARMUP = 40


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def baseline_source(root):
    """The Go baseline's sources: the shared tree sits beside the project, or one level further
    up from a worktree."""
    for up in ("..", os.path.join("..", "..")):
        path = os.path.join(root, up, "shared", "baselines", "go-signer")
        if os.path.isdir(path):
            return path
    return None


def build_baseline(src, out):
    if src is None:
        return None, "the Go baseline's sources are not beside the project"
    if shutil.which("go") is None:
        return None, "Go is not installed (apt-get install golang-go golang-google-grpc-dev)"
    env = dict(os.environ, GO111MODULE="off", GOPATH="/usr/share/gocode",
               GOCACHE="/tmp/gocache", HOME="/tmp")
    r = subprocess.run(["go", "build", "-o", out, "."], cwd=src, env=env,
                       capture_output=True, text=True)
    if r.returncode != 0:
        return None, "the Go baseline did not build: " + r.stderr.strip()
    return out, None


class Service:
    def __init__(self, name, argv, addr_from):
        self.name = name
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     text=True)
        if addr_from[0] == "stdout":
            line = self.proc.stdout.readline()
            self.addr = line.strip().split()[-1]
        else:
            path = addr_from[1]
            for _ in range(600):
                if os.path.exists(path):
                    break
                time.sleep(0.05)
            with open(path) as f:
                self.addr = f.read().strip()

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


def run_load(load, ident, svc, clients, per_client, first):
    before = cpu_seconds(svc.proc.pid)
    r = subprocess.run([load, ident, svc.addr, str(clients), str(per_client), "tok-",
                        str(first)], capture_output=True, text=True)
    cpu = cpu_seconds(svc.proc.pid) - before
    if r.returncode != 0:
        sys.exit("%s: load failed: %s" % (svc.name, r.stderr.strip()))
    res = json.loads(r.stdout)
    res["cpu_ms_per_conn"] = 1000 * cpu / max(res["requests"], 1)
    res["rps"] = res["requests"] / res["seconds"]
    return res


def main():
    build = sys.argv[1]
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    ours_bin = os.path.join(build, "src/tools/identity-signer/identity-signer")
    load = os.path.join(build, "bench/rpc/signer_load")
    # In memory by default, so that neither side's disk syncs (identity-signer syncs every spent
    # token, the baseline never does) or a busy disk decide the figures.
    where = os.environ.get("MOXEL_BENCH_TMP") or ("/dev/shm" if os.path.isdir("/dev/shm") else None)
    tmp = tempfile.mkdtemp(prefix="moxel-bench-signer-", dir=where)
    try:
        go_bin, why = build_baseline(baseline_source(root), os.path.join(tmp, "go-signer"))
        total = WARMUP + ROUNDS * sum(c * n for c, n in LEVELS)
        tokens = os.path.join(tmp, "tokens")
        with open(tokens, "w") as f:
            f.write("".join("tok-%d\n" % i for i in range(total)))
        for d in ("ours", "client"):
            subprocess.run([ours_bin, "setup", os.path.join(tmp, d)], check=True,
                           stdout=subprocess.DEVNULL)
        ident = os.path.join(tmp, "client")
        services = [Service("identity-signer",
                            [ours_bin, "serve", "--dir", os.path.join(tmp, "ours"), "--addr",
                             "127.0.0.1:0", "--tokens", tokens], ("stdout", None))]
        if go_bin:
            subprocess.run([go_bin, "init", os.path.join(tmp, "go")], check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            addr_file = os.path.join(tmp, "go-addr")
            services.append(Service("go baseline",
                                    [go_bin, "serve", "-addr-file", addr_file,
                                     os.path.join(tmp, "go"), "127.0.0.1:0", tokens],
                                    ("file", addr_file)))
        try:
            for svc in services:
                run_load(load, ident, svc, 4, WARMUP // 4, 0)
            first = WARMUP
            results = []
            for clients, per_client in LEVELS:
                runs = {svc.name: [] for svc in services}
                for r in range(ROUNDS):
                    # Alternate which service goes first, so neither always meets a warmer
                    # (or busier) machine.
                    order = services if r % 2 == 0 else list(reversed(services))
                    # Each service has its own store: both take the same tokens.
                    for svc in order:
                        runs[svc.name].append(run_load(load, ident, svc, clients, per_client,
                                                       first))
                    first += clients * per_client
                row = {}
                for name, rs in runs.items():
                    row[name] = {k: sorted(x[k] for x in rs)[len(rs) // 2]
                                 for k in ("rps", "p99_ms", "cpu_ms_per_conn")}
                results.append((clients, row))
        finally:
            for svc in services:
                svc.stop()

        print("signing requests, each on a new connection (TLS 1.2, P-256 chains both ways); "
              "median of %d rounds; service directories in %s" % (ROUNDS, where or "/tmp"))
        if not go_bin:
            print("baseline skipped: " + why)
            print("%-8s %10s %10s %14s" % ("clients", "req/s", "p99 ms", "cpu ms/conn"))
            for clients, row in results:
                o = row["identity-signer"]
                print("%-8d %10.0f %10.2f %14.3f" % (clients, o["rps"], o["p99_ms"],
                                                    o["cpu_ms_per_conn"]))
            return
        print("ratios are ours / baseline: req/s higher is better, p99 and cpu lower is better")
        print("%-8s %9s %9s %6s | %8s %8s %6s | %9s %9s %6s" % (
            "clients", "req/s", "go req/s", "ratio", "p99 ms", "go p99", "ratio",
            "cpu ms/c", "go cpu", "ratio"))
        for clients, row in results:
            o, g = row["identity-signer"], row["go baseline"]
            print("%-8d %9.0f %9.0f %6.2f | %8.2f %8.2f %6.2f | %9.3f %9.3f %6.2f" % (
                clients, o["rps"], g["rps"], o["rps"] / g["rps"], o["p99_ms"], g["p99_ms"],
                o["p99_ms"] / g["p99_ms"], o["cpu_ms_per_conn"], g["cpu_ms_per_conn"],
                o["cpu_ms_per_conn"] / g["cpu_ms_per_conn"]))
        print("(the baseline re-reads its %d-line token file on every request and does not sync "
              "its used-token file; identity-signer records each token durably)" % total)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
