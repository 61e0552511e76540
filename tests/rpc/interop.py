"""Peer for the interop tests, built on Python's grpcio.

server CA_PEM CERT_CHAIN_PEM KEY_PEM
    Serves /interop.Echo/Echo and /interop.Echo/Fail over TLS with client certificates
    required, prints its port, and stops when standard input closes.
client ADDR CA_PEM CERT_CHAIN_PEM KEY_PEM
    Calls /interop.Echo/Echo on ADDR with b"ping" and prints the answer in hex; calls
    /interop.Echo/Fail and prints the status code name and details.
overtake ADDR CA_PEM CERT_CHAIN_PEM KEY_PEM
    Starts /interop.Echo/Stall, then calls /interop.Echo/Echo on the same connection with a
    5 s deadline and prints its answer, then the stalled call's answer.
"""
import sys
import time

import grpc
from concurrent import futures


def read(path):
    with open(path, "rb") as f:
        return f.read()


def echo(request, context):
    left = context.time_remaining()
    peer_certs = context.auth_context().get("x509_pem_cert", [])
    deadline = b"deadline" if left is not None and left < 60 else b"no-deadline"
    return b"|".join([request[::-1], deadline, str(len(peer_certs)).encode()])


def fail(request, context):
    context.abort(grpc.StatusCode.PERMISSION_DENIED, "token already used: " + request.decode())


class Handler(grpc.GenericRpcHandler):
    def service(self, details):
        if details.method == "/interop.Echo/Echo":
            return grpc.unary_unary_rpc_method_handler(echo)
        if details.method == "/interop.Echo/Fail":
            return grpc.unary_unary_rpc_method_handler(fail)
        return None


def serve(ca, chain, key):
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=2))
    server.add_generic_rpc_handlers((Handler(),))
    creds = grpc.ssl_server_credentials([(read(key), read(chain))], root_certificates=read(ca),
                                        require_client_auth=True)
    port = server.add_secure_port("127.0.0.1:0", creds)
    server.start()
    print(port, flush=True)
    sys.stdin.read()
    server.stop(0)


def channel_to(addr, ca, chain, key):
    creds = grpc.ssl_channel_credentials(root_certificates=read(ca), private_key=read(key),
                                         certificate_chain=read(chain))
    options = (("grpc.ssl_target_name_override", "localhost"),)
    return grpc.secure_channel(addr, creds, options)


def overtake(addr, ca, chain, key):
    with channel_to(addr, ca, chain, key) as channel:
        stalled = channel.unary_unary("/interop.Echo/Stall").future(b"", timeout=30)
        time.sleep(0.1)
        print(channel.unary_unary("/interop.Echo/Echo")(b"quick", timeout=5).decode(), flush=True)
        print(stalled.result().decode(), flush=True)


def call(addr, ca, chain, key):
    with channel_to(addr, ca, chain, key) as channel:
        echo_call = channel.unary_unary("/interop.Echo/Echo")
        print(echo_call(b"ping", timeout=10).hex(), flush=True)
        try:
            channel.unary_unary("/interop.Echo/Fail")(b"abc", timeout=10)
            print("no error")
        except grpc.RpcError as e:
            print(e.code().name, e.details(), flush=True)


if __name__ == "__main__":
    if sys.argv[1] == "server":
        serve(*sys.argv[2:5])
    elif sys.argv[1] == "overtake":
        overtake(*sys.argv[2:6])
    else:
        call(*sys.argv[2:6])
