#!/usr/bin/python3
"""An independent SPAKE2 peer for the handshake's interoperability tests.

Plays either side of the viewer key exchange with Debian's python3-spake2
(Ed25519 parameters, M and N from its seeds "M" and "N"), adding only the
identities and the HMAC-SHA256 confirmation on top.

Usage: spake2_peer.py JOBS OUT
Every line of JOBS is one exchange:
    side password_hex method binding_hex seed_hex [peer_message_hex]
side is A (viewer) or B (host); the seed makes the secret scalar repeatable,
so the same job can be run once for the outbound message and again with the
peer's message. OUT gets, first, "params M_hex N_hex", then one line per job:
    message_hex                                    (no peer message given)
    message_hex own_tag_hex peer_tag_hex session_key_hex
    message_hex error ExceptionName                (the library refused)
"""
import hashlib
import hmac
import sys

from spake2 import SPAKE2_A, SPAKE2_B
from spake2.spake2 import DefaultParams

CONFIRM_VIEWER = b"zentra/v1 confirm viewer"
CONFIRM_HOST = b"zentra/v1 confirm host"
SESSION = b"zentra/v1 session"


def identities(method, binding):
    viewer = b"zentra/v1/viewer/" + bytes([method]) + b"/" + binding
    host = b"zentra/v1/host/" + bytes([method]) + b"/" + binding
    return viewer, host


def seeded_entropy(seed):
    counter = [0]

    def entropy(n):
        out = hashlib.shake_256(seed + counter[0].to_bytes(4, "big")).digest(n)
        counter[0] += 1
        return out

    return entropy


def run(job):
    fields = job.split()
    side, password, method, binding, seed = fields[:5]
    peer = bytes.fromhex(fields[5]) if len(fields) > 5 else None
    id_a, id_b = identities(int(method), bytes.fromhex(binding))
    cls = SPAKE2_A if side == "A" else SPAKE2_B
    party = cls(bytes.fromhex(password), idA=id_a, idB=id_b,
                entropy_f=seeded_entropy(bytes.fromhex(seed)))
    message = party.start()
    if peer is None:
        return message.hex()
    try:
        key = party.finish(peer)
    except Exception as e:  # the library's refusal is a result here
        return message.hex() + " error " + type(e).__name__
    viewer_tag = hmac.new(key, CONFIRM_VIEWER, hashlib.sha256).digest()
    host_tag = hmac.new(key, CONFIRM_HOST, hashlib.sha256).digest()
    session_key = hmac.new(key, SESSION, hashlib.sha256).digest()
    own, expected = (viewer_tag, host_tag) if side == "A" else (host_tag, viewer_tag)
    return " ".join(x.hex() for x in (message, own, expected, session_key))


def main():
    jobs_path, out_path = sys.argv[1], sys.argv[2]
    with open(jobs_path) as f:
        jobs = [line for line in f.read().splitlines() if line.strip()]
    lines = ["params %s %s" % (DefaultParams.M.to_bytes().hex(), DefaultParams.N.to_bytes().hex())]
    lines += [run(job) for job in jobs]
    with open(out_path, "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
