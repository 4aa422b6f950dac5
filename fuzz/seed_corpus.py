#!/usr/bin/env python3
"""Seeds fuzz/corpus/<target>/ from the string literals of the unit tests.

Usage: fuzz/seed_corpus.py   (from anywhere; existing seeds are kept)
Each literal (adjacent literals joined) that suits a target becomes one file named by
the SHA-1 of its bytes, the way libFuzzer names corpus files.
"""
import hashlib
import pathlib
import re

root = pathlib.Path(__file__).resolve().parent.parent
corpus = root / "fuzz" / "corpus"

simple_escapes = {"n": b"\n", "t": b"\t", "r": b"\r", "0": b"\0", "\\": b"\\", '"': b'"', "'": b"'",
                  "a": b"\a", "b": b"\b", "f": b"\f", "v": b"\v", "?": b"?"}


def unescape(body):
    out = bytearray()
    i = 0
    while i < len(body):
        c = body[i]
        if c != "\\":
            out += c.encode()
            i += 1
            continue
        e = body[i + 1]
        if e == "x":
            m = re.match(r"[0-9a-fA-F]+", body[i + 2:])
            out.append(int(m.group(0), 16) & 0xFF)
            i += 2 + len(m.group(0))
        elif e in "uU":
            n = 4 if e == "u" else 8
            out += chr(int(body[i + 2:i + 2 + n], 16)).encode()
            i += 2 + n
        elif e in "01234567" and re.match(r"[0-7]{1,3}", body[i + 1:]):
            m = re.match(r"[0-7]{1,3}", body[i + 1:])
            out.append(int(m.group(0), 8) & 0xFF)
            i += 1 + len(m.group(0))
        else:
            out += simple_escapes.get(e, e.encode())
            i += 2
    return bytes(out)


token = re.compile(r'R"([^(\s]*)\((.*?)\)\1"|"((?:[^"\\\n]|\\.)*)"|(//[^\n]*)|(\'(?:[^\'\\]|\\.)+\')|(\s+)|(.)',
                   re.S)


def literals(path):
    """The file's string literals, adjacent ones joined."""
    found, current, pending_space = [], None, False
    for m in token.finditer(path.read_text(encoding="utf-8", errors="surrogateescape")):
        if m.group(2) is not None or m.group(3) is not None:
            piece = m.group(2).encode() if m.group(2) is not None else unescape(m.group(3))
            current = piece if current is None else current + piece
        elif m.group(6) is not None or m.group(4) is not None:
            continue
        else:
            if current is not None:
                found.append(current)
            current = None
    if current is not None:
        found.append(current)
    return found


def add(target, data):
    folder = corpus / target
    folder.mkdir(parents=True, exist_ok=True)
    (folder / hashlib.sha1(data).hexdigest()).write_bytes(data)


def tests(*names):
    out = []
    for name in names:
        out += literals(root / "tests" / name)
    return [x for x in out if x]


for text in tests("sshtarget/command_test.cpp"):
    if b"ssh" in text.lower() or b"@" in text:
        add("command", text)
addresses = tests("server/clientaddr_test.cpp")
for text in addresses:
    add("clientaddr", text)
for a, b in zip(addresses, addresses[1:]):
    add("clientaddr", a + b"\n" + b + b"\n\n127.0.0.0/8")
for text in tests("server/token_test.cpp"):
    add("token", text)
for text in tests("server/wsmessage_test.cpp", "server/wshandler_test.cpp"):
    if text.lstrip().startswith(b"{"):
        add("wsmessage", text)
for text in tests("knownhosts/store_test.cpp", "knownhosts/tofu_test.cpp", "knownhosts/caps_test.cpp"):
    if text.lstrip().startswith((b"{", b"[", b"null")):
        add("knownhosts", text)
for text in tests("app/config_test.cpp"):
    if b"=" in text:
        add("dotenv", b"\x01" + text)
        add("dotenv", b"\x00" + text.replace(b"=", b"\n"))
