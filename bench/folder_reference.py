#!/usr/bin/python3
"""Reference for vorelin_bench's folder mode: the same folder run in Python with cryptography's Fernet.

Usage: folder_reference.py plain|safe encrypt|decrypt ROOT
Encrypts or decrypts every regular file under ROOT in place, on one thread:
  plain  reads the file, transforms it and overwrites it with open(p, 'wb') (not crash-safe);
  safe   writes the result to a temporary in the same folder, flushes, os.fsync()s and os.replace()s it.
The key comes from the environment (VORELIN_BENCH_KEY), never from the command line. Prints the number of
files and the seconds from the walk to the last file, so that the interpreter's start-up is not counted.
"""

import os
import sys
import time

from cryptography.fernet import Fernet


def main():
    variant, mode, root = sys.argv[1:]
    fernet = Fernet(os.environ["VORELIN_BENCH_KEY"].encode("ascii"))
    transform = fernet.encrypt if mode == "encrypt" else fernet.decrypt
    start = time.perf_counter()
    files = [os.path.join(d, name) for d, _, names in os.walk(root) for name in names]
    for path in files:
        with open(path, "rb") as f:
            out = transform(f.read())
        if variant == "plain":
            with open(path, "wb") as f:
                f.write(out)
        else:
            tmp = os.path.join(os.path.dirname(path), "." + os.path.basename(path) + ".tmp")
            with open(tmp, "xb") as f:
                f.write(out)
                f.flush()
                os.fsync(f.fileno())
            os.replace(tmp, path)
    print(len(files), time.perf_counter() - start)


if __name__ == "__main__":
    main()
