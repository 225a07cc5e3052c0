#!/usr/bin/env python3
"""An independent writer and reader of the sealed container, on Python's
`cryptography` package, for interoperability tests.

    sealed_container.py seal KEYHEX INPUT OUTPUT
    sealed_container.py open KEYHEX INPUT OUTPUT
    sealed_container.py batch JOBS

JOBS is a file of jobs, one a line, each the four arguments of `seal` or
`open` separated by tabs: one process does them all.

Layout: b"TRVK", version 1, 16-byte IV, HMAC-SHA256(key, IV + ciphertext),
AES-256-CBC ciphertext with PKCS#7 padding; one 32-byte key for both.
`open` exits with 1 (and writes nothing) when the data does not open; in a
batch, such a job writes nothing and the others go on.
"""
import hashlib
import hmac
import os
import sys

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

MAGIC = b"TRVK"
VERSION = 1
HEADER = 53


def seal(key: bytes, plaintext: bytes) -> bytes:
    iv = os.urandom(16)
    padder = padding.PKCS7(128).padder()
    padded = padder.update(plaintext) + padder.finalize()
    encryptor = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    ciphertext = encryptor.update(padded) + encryptor.finalize()
    tag = hmac.new(key, iv + ciphertext, hashlib.sha256).digest()
    return MAGIC + bytes([VERSION]) + iv + tag + ciphertext


def unseal(key: bytes, data: bytes):
    if len(data) < HEADER + 16 or data[:4] != MAGIC or data[4] != VERSION:
        return None
    iv, tag, ciphertext = data[5:21], data[21:53], data[53:]
    if len(ciphertext) % 16 != 0:
        return None
    expected = hmac.new(key, iv + ciphertext, hashlib.sha256).digest()
    if not hmac.compare_digest(expected, tag):
        return None
    decryptor = Cipher(algorithms.AES(key), modes.CBC(iv)).decryptor()
    padded = decryptor.update(ciphertext) + decryptor.finalize()
    unpadder = padding.PKCS7(128).unpadder()
    try:
        return unpadder.update(padded) + unpadder.finalize()
    except ValueError:
        return None


def job(command, key_hex, input_path, output_path):
    key = bytes.fromhex(key_hex)
    with open(input_path, "rb") as f:
        data = f.read()
    result = seal(key, data) if command == "seal" else unseal(key, data)
    if result is None:
        return 1
    with open(output_path, "wb") as f:
        f.write(result)
    return 0


def main(argv):
    if len(argv) == 3 and argv[1] == "batch":
        with open(argv[2], encoding="utf-8") as f:
            jobs = [line.rstrip("\n").split("\t") for line in f if line.strip()]
        if any(len(j) != 4 or j[0] not in ("seal", "open") for j in jobs):
            print(__doc__, file=sys.stderr)
            return 2
        for j in jobs:
            job(*j)
        return 0
    if len(argv) != 5 or argv[1] not in ("seal", "open"):
        print(__doc__, file=sys.stderr)
        return 2
    return job(*argv[1:])


if __name__ == "__main__":
    sys.exit(main(sys.argv))
