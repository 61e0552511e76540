#!/usr/bin/env python3
"""identity-signer beside the Go baseline under hostile clients, in the same run on loopback.

Two tables, ours against the baseline:
- legitimate calls while an attack holds its connections: five signing requests in a row, each
  on a new connection, with their slowest latency, how many were answered, and the service's
  resident memory at the end; for no attack, 1000 half-open handshakes (11 bytes of a
  ClientHello), 1000 connections quiet after the HTTP/2 preface, 200 clients that never open
  their flow-control window, 30 streams of header blocks that decode into 256 MB each, and 100
  streams on one connection each sending a 4 MiB message all but its last byte;
- server CPU per handshake: partial (a ClientHello, the server's flight read, then gone: the
  server has made its key share and signed) and full (mutual TLS, then closed).

    signer_attacks.py BUILD_DIR
"""
import json
import os
import resource
import shutil
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import signer_vs_baseline as base  # noqa: E402

LEGIT_CALLS = 5
HANDSHAKES = 600  # per kind, service and round
ROUNDS = 3
SIGN_PATH = "/node.Certificates/Sign"


def frame(ftype, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([ftype, flags]) + \
        struct.pack(">I", stream) + payload


def preface(settings=()):
    body = b"".join(struct.pack(">HI", k, v) for k, v in settings)
    return b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0, body)


def hpack_int(first, bits, value):
    top = (1 << bits) - 1
    if value < top:
        return bytes([first | value])
    out = [first | top]
    value -= top
    while value >= 128:
        out.append((value & 0x7F) | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)


def literal(name, value, index=False):
    name, value = name.encode(), value.encode() if isinstance(value, str) else value
    return (b"\x40" if index else b"\x00") + hpack_int(0, 7, len(name)) + name + \
        hpack_int(0, 7, len(value)) + value


def request_block():
    return (b"\x83\x87" + literal(":path", SIGN_PATH) + literal(":authority", "localhost") +
            literal("content-type", "application/grpc") + literal("te", "trailers"))


def sign_message(token):
    t = token.encode()
    msg = b"\x0a" + varint(len(t)) + t + b"\x10" + varint(int(time.time()))
    return b"\x00" + struct.pack(">I", len(msg)) + msg


def varint(v):
    out = bytearray()
    while v >= 0x80:
        out.append((v & 0x7F) | 0x80)
        v >>= 7
    out.append(v)
    return bytes(out)


def tls_context(ident):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(os.path.join(ident, "identity.cert"), os.path.join(ident, "identity.key"))
    ctx.set_alpn_protocols(["h2"])
    return ctx


def split(addr):
    host, port = addr.rsplit(":", 1)
    return host, int(port)


def connect(addr, timeout=30):
    s = socket.create_connection(split(addr), timeout=timeout)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def tls_connect(addr, ctx):
    return ctx.wrap_socket(connect(addr), server_hostname="localhost")


# Each attack opens its connections and returns them; they are held until closed.

def half_open(addr, ctx, tokens):
    held = []
    for _ in range(1000):
        s = connect(addr)
        s.sendall(b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03")
        held.append(s)
    return held


def idle(addr, ctx, tokens):
    held = []
    for _ in range(1000):
        s = tls_connect(addr, ctx)
        s.sendall(preface())
        held.append(s)
    return held


def zero_window(addr, ctx, tokens):
    held = []
    for _ in range(200):
        s = tls_connect(addr, ctx)
        s.sendall(preface([(4, 0)]) + frame(1, 4, 1, request_block()) +
                  frame(0, 1, 1, sign_message(tokens.pop())))
        held.append(s)
    return held


def amplified_headers(addr, ctx, tokens):
    first = request_block() + literal("x-big", "a" * 4000, index=True)
    repeat = b"\xbe" * 16384
    out = preface()
    for i in range(30):
        sid = 1 + 2 * i
        out += frame(1, 0, sid, first)
        for k in range(4):
            out += frame(9, 4 if k == 3 else 0, sid, repeat)
    s = tls_connect(addr, ctx)

    def send():
        try:
            s.sendall(out)
        except OSError:
            pass  # ended by the service

    t = threading.Thread(target=send, daemon=True)
    t.start()
    t.join(30)
    return [s]


def unfinished_messages(addr, ctx, tokens):
    """100 streams on one connection, each announcing a message of 4 MiB and sending it all but
    its last byte, as fast as the service's flow-control windows let it; 20 s at most."""
    size = 4 << 20
    s = tls_connect(addr, ctx)
    s.sendall(preface())
    ids = [1 + 2 * i for i in range(100)]
    s.sendall(b"".join(frame(1, 4, sid, request_block()) for sid in ids))
    conn_window = initial = 65535
    window = {sid: 65535 for sid in ids}
    left = {sid: size + 4 for sid in ids}  # prefix (5) + message - 1
    head = {sid: b"\x00" + struct.pack(">I", size) for sid in ids}
    closed = set()
    buf = b""
    chunk = b"m" * 16384
    end = time.monotonic() + 20
    s.settimeout(0.05)
    while time.monotonic() < end and any(left[i] > 0 for i in ids if i not in closed):
        sent = False
        for sid in ids:
            n = min(16384, conn_window, window[sid], left[sid])
            if sid in closed or n <= 0:
                continue
            data = (head.pop(sid, b"") + chunk)[:n]
            try:
                s.sendall(frame(0, 0, sid, data))
            except OSError:
                return [s]
            conn_window -= n
            window[sid] -= n
            left[sid] -= n
            sent = True
        try:
            got = s.recv(65536) if not sent or s.pending() else b""
        except (socket.timeout, ssl.SSLWantReadError):
            got = b""
        except OSError:
            return [s]
        buf += got
        while len(buf) >= 9:
            n = int.from_bytes(buf[:3], "big")
            if len(buf) < 9 + n:
                break
            ftype, flags = buf[3], buf[4]
            sid, payload = int.from_bytes(buf[5:9], "big") & 0x7FFFFFFF, buf[9:9 + n]
            buf = buf[9 + n:]
            if ftype == 8 and n == 4:  # WINDOW_UPDATE
                inc = int.from_bytes(payload, "big") & 0x7FFFFFFF
                if sid == 0:
                    conn_window += inc
                elif sid in window:
                    window[sid] += inc
            elif ftype in (1, 3) and sid in window:  # an answer or a reset: the stream is done
                closed.add(sid)
            elif ftype == 4 and not flags & 1:  # SETTINGS: a new initial window counts at once
                for k in range(0, n - n % 6, 6):
                    key, value = struct.unpack(">HI", payload[k:k + 6])
                    if key == 4:
                        for i in window:
                            window[i] += value - initial
                        initial = value
                s.sendall(frame(4, 1, 0))
    return [s]


ATTACKS = [
    ("none", None),
    ("1000 half-open handshakes", half_open),
    ("1000 idle after the preface", idle),
    ("200 zero-window clients", zero_window),
    ("30 amplified header lists", amplified_headers),
    ("100 unfinished 4 MiB messages", unfinished_messages),
]


def legit_calls(load, ident, svc, first):
    r = subprocess.run([load, ident, svc.addr, "1", str(LEGIT_CALLS), "tok-", str(first)],
                       capture_output=True, text=True)
    try:
        return json.loads(r.stdout)
    except ValueError:
        sys.exit("%s: load failed: %s" % (svc.name, r.stderr.strip()))


def rss_mb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def partial_handshake(addr, ctx):
    s = connect(addr)
    inc, out = ssl.MemoryBIO(), ssl.MemoryBIO()
    obj = ctx.wrap_bio(inc, out, server_hostname="localhost")
    try:
        obj.do_handshake()
    except ssl.SSLWantReadError:
        pass
    s.sendall(out.read())
    try:
        while True:
            data = s.recv(65536)
            if not data:
                break
            inc.write(data)
            try:
                obj.do_handshake()
            except ssl.SSLWantReadError:
                if out.pending:
                    break  # our second flight is ready: the server's flight is complete
                continue
            break
    finally:
        s.close()


def full_handshake(addr, ctx):
    s = tls_connect(addr, ctx)
    s.close()


def handshake_cpu(svc, ctx, kind):
    fn = partial_handshake if kind == "partial" else full_handshake
    errors = []

    def worker(n):
        for _ in range(n):
            try:
                fn(svc.addr, ctx)
            except OSError as e:
                errors.append(e)

    before = base.cpu_seconds(svc.proc.pid)
    threads = [threading.Thread(target=worker, args=(HANDSHAKES // 4,)) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    # What the server does after the client has gone (ending the connection) counts too.
    time.sleep(0.3)
    cpu = base.cpu_seconds(svc.proc.pid) - before
    if errors:
        sys.exit("%s: %d %s handshakes failed: %s" % (svc.name, len(errors), kind, errors[0]))
    return 1000 * cpu / HANDSHAKES


def main():
    build = sys.argv[1]
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    ours_bin = os.path.join(build, "src/tools/identity-signer/identity-signer")
    load = os.path.join(build, "bench/rpc/signer_load")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 8192)), hard))
    where = os.environ.get("MOXEL_BENCH_TMP") or ("/dev/shm" if os.path.isdir("/dev/shm") else None)
    tmp = tempfile.mkdtemp(prefix="moxel-bench-attacks-", dir=where)
    try:
        go_bin, why = base.build_baseline(base.baseline_source(root),
                                          os.path.join(tmp, "go-signer"))
        if not go_bin:
            print("attack table skipped: " + why)
            return
        legit = len(ATTACKS) * LEGIT_CALLS + 10
        tokens = os.path.join(tmp, "tokens")
        with open(tokens, "w") as f:
            f.write("".join("tok-%d\n" % i for i in range(legit)))
            f.write("".join("attack-%d\n" % i for i in range(400)))
        for d in ("ours", "client"):
            subprocess.run([ours_bin, "setup", os.path.join(tmp, d)], check=True,
                           stdout=subprocess.DEVNULL)
        ident = os.path.join(tmp, "client")
        ctx = tls_context(ident)
        subprocess.run([go_bin, "init", os.path.join(tmp, "go")], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        addr_file = os.path.join(tmp, "go-addr")
        services = [
            base.Service("identity-signer",
                         [ours_bin, "serve", "--dir", os.path.join(tmp, "ours"), "--addr",
                          "127.0.0.1:0", "--tokens", tokens], ("stdout", None)),
            base.Service("go baseline",
                         [go_bin, "serve", "-addr-file", addr_file, os.path.join(tmp, "go"),
                          "127.0.0.1:0", tokens], ("file", addr_file)),
        ]
        attacks = {}
        cpu = {}
        try:
            for svc in services:
                attack_tokens = {s.name: ["attack-%d" % i for i in range(400)] for s in services}
                first = 0
                for name, attack in ATTACKS:
                    held = attack(svc.addr, ctx, attack_tokens[svc.name]) if attack else []
                    res = legit_calls(load, ident, svc, first)
                    first += LEGIT_CALLS
                    attacks[(svc.name, name)] = (res, rss_mb(svc.proc.pid))
                    for s in held:
                        s.close()
                    time.sleep(1)
            for kind in ("partial", "full"):
                for svc in services:
                    handshake_cpu(svc, ctx, kind)  # warm-up
                runs = {svc.name: [] for svc in services}
                for r in range(ROUNDS):
                    order = services if r % 2 == 0 else list(reversed(services))
                    for svc in order:
                        runs[svc.name].append(handshake_cpu(svc, ctx, kind))
                for n, rs in runs.items():
                    cpu[(n, kind)] = sorted(rs)[len(rs) // 2]
        finally:
            for svc in services:
                svc.stop()

        ours, go = services[0].name, services[1].name
        print("legitimate calls under attack: %d signing requests in a row, each on a new "
              "connection; slowest latency, answered, service RSS at the end" % LEGIT_CALLS)
        print("%-30s %9s %9s %6s | %5s %5s | %7s %7s" % (
            "attack", "max ms", "go max", "ratio", "ok", "go ok", "rss MB", "go rss"))
        for name, _ in ATTACKS:
            (o, orss), (g, grss) = attacks[(ours, name)], attacks[(go, name)]
            omax, gmax = o["max_ms"], g["max_ms"]
            print("%-30s %9.1f %9.1f %6.2f | %5d %5d | %7.0f %7.0f" % (
                name, omax, gmax, omax / gmax if gmax else float("nan"),
                o["requests"], g["requests"], orss, grss))
        print()
        print("server CPU per handshake (median of %d rounds of %d; ratio ours / baseline, "
              "lower is better)" % (ROUNDS, HANDSHAKES))
        print("%-10s %10s %10s %6s" % ("handshake", "cpu ms", "go cpu ms", "ratio"))
        for kind in ("partial", "full"):
            o, g = cpu[(ours, kind)], cpu[(go, kind)]
            print("%-10s %10.3f %10.3f %6.2f" % (kind, o, g, o / g))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
