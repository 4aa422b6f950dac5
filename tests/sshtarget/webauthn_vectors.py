#!/usr/bin/env python3
"""Test vectors for passkeys as OpenSSH security keys, computed here with
python3-cryptography and nothing of the service's: for each case a fresh P-256 key as
the browser's registration gives it (a COSE key), the sk-ecdsa-sha2-nistp256@openssh.com
key blob it must become, an assertion over some data to sign, and the
webauthn-sk-ecdsa-sha2-nistp256@openssh.com signature blob that must be assembled from it.
Prints one JSON object; every byte string in hex."""
import hashlib
import json
import os
import struct

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature


def ssh_string(b):
    return struct.pack(">I", len(b)) + b


def ssh_mpint(n):
    raw = n.to_bytes((n.bit_length() + 7) // 8, "big")
    if raw and raw[0] & 0x80:
        raw = b"\x00" + raw
    return ssh_string(raw)


def cbor_head(major, n):
    if n < 24:
        return bytes([major << 5 | n])
    if n < 256:
        return bytes([major << 5 | 24, n])
    return bytes([major << 5 | 25]) + struct.pack(">H", n)


def cbor_int(i):
    return cbor_head(0, i) if i >= 0 else cbor_head(1, -1 - i)


def cbor_bytes(b):
    return cbor_head(2, len(b)) + b


def cose_key(public, extra=b"", extra_count=0):
    numbers = public.public_numbers()
    pairs = [(cbor_int(1), cbor_int(2)), (cbor_int(3), cbor_int(-7)), (cbor_int(-1), cbor_int(1)),
             (cbor_int(-2), cbor_bytes(numbers.x.to_bytes(32, "big"))),
             (cbor_int(-3), cbor_bytes(numbers.y.to_bytes(32, "big")))]
    # Authenticators order the map as they like: reversed here.
    body = b"".join(k + v for k, v in reversed(pairs))
    return cbor_head(5, len(pairs) + extra_count) + body + extra


def key_blob(public, application):
    point = public.public_bytes(serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint)
    return (ssh_string(b"sk-ecdsa-sha2-nistp256@openssh.com") + ssh_string(b"nistp256") + ssh_string(point)
            + ssh_string(application.encode()))


def b64url(b):
    import base64
    return base64.urlsafe_b64encode(b).rstrip(b"=").decode()


def make_case(name, rp_id, want_r, extensions=b"", flags=0x05, counter=1, cose_extra=(b"", 0)):
    private = ec.generate_private_key(ec.SECP256R1())
    public = private.public_key()
    signed = os.urandom(32) + b"\x32" + ssh_string(b"tesslintest") + ssh_string(b"ssh-connection")
    origin = "https://" + rp_id
    client = json.dumps({"type": "webauthn.get", "challenge": b64url(signed), "origin": origin,
                         "crossOrigin": False}, separators=(",", ":")).encode()
    if extensions:
        flags |= 0x80
    auth = hashlib.sha256(rp_id.encode()).digest() + bytes([flags]) + struct.pack(">I", counter) + extensions
    # ECDSA is randomised: sign until r has the shape the case wants.
    for _ in range(10000):
        der = private.sign(auth + hashlib.sha256(client).digest(), ec.ECDSA(hashes.SHA256()))
        r, s = decode_dss_signature(der)
        if want_r == "high-bit" and r.bit_length() == 256:
            break
        if want_r == "short" and r.bit_length() <= 248:
            break
        if want_r == "any":
            break
    signature = (ssh_string(b"webauthn-sk-ecdsa-sha2-nistp256@openssh.com") + ssh_string(ssh_mpint(r) + ssh_mpint(s))
                 + bytes([flags]) + struct.pack(">I", counter) + ssh_string(origin.encode()) + ssh_string(client)
                 + ssh_string(extensions))
    return {
        "name": name,
        "rpId": rp_id,
        "cose": cose_key(public, *cose_extra).hex(),
        "keyBlob": key_blob(public, rp_id).hex(),
        "signedData": signed.hex(),
        "authenticatorData": auth.hex(),
        "clientDataJSON": client.hex(),
        "signature": der.hex(),
        "signatureBlob": signature.hex(),
    }


cases = [
    make_case("plain", "panel.example", "any"),
    # r with its top bit set needs a zero byte in front as an mpint.
    make_case("high bit", "localhost", "high-bit", counter=0x01020304),
    # r shorter than 32 bytes: the mpint has no leading zeros.
    make_case("short r", "terminal.panel.example", "short"),
    # Extension data after the counter (a CBOR map {"credProtect": 2}) goes into the blob.
    make_case("extensions", "panel.example", "any", extensions=bytes.fromhex("a16b6372656450726f7465637402")),
    # A COSE key with a parameter the conversion must skip (label 4, key_ops, an array).
    make_case("extra cose parameter", "panel.example", "any", cose_extra=(cbor_int(4) + cbor_head(4, 1) + cbor_int(2), 1)),
]
print(json.dumps({"cases": cases}))
