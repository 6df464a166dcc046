#!/usr/bin/python3
"""Reference for vorelin_bench's folder mode: the same folder run in Python with cryptography's Fernet.

Encrypts or decrypts every regular file under ROOT in place, single-threaded, in one of two variants:
  plain  read the file, transform it, overwrite it with open(p, 'wb') (not crash-safe);
  safe   write the result to a temporary in the same directory, flush, os.fsync, os.replace.
The key comes from the environment (VORELIN_BENCH_KEY), never from the command line.

Timing starts after the interpreter and the key are ready, so start-up is not counted. One JSON line goes to
stdout: variant, mode, files, bytes read and written, wall time, and the time split into walk, read, crypt,
write (opening the output included) and sync (fsync and os.replace).
"""

import argparse
import json
import os
import sys
import time

from cryptography.fernet import Fernet


def walk(root):
    files = []
    for dirpath, _dirnames, filenames in os.walk(root):
        for name in filenames:
            path = os.path.join(dirpath, name)
            if os.path.isfile(path):
                files.append(path)
    return files


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--variant", choices=("plain", "safe"), required=True)
    parser.add_argument("--mode", choices=("encrypt", "decrypt"), required=True)
    parser.add_argument("root")
    args = parser.parse_args()

    key = os.environ.get("VORELIN_BENCH_KEY")
    if not key:
        sys.exit("VORELIN_BENCH_KEY is not set")
    fernet = Fernet(key.encode("ascii"))
    transform = fernet.encrypt if args.mode == "encrypt" else fernet.decrypt
    clock = time.perf_counter

    split = {"walk": 0.0, "read": 0.0, "crypt": 0.0, "write": 0.0, "sync": 0.0}
    read_bytes = 0
    written_bytes = 0
    start = clock()
    files = walk(args.root)
    t = clock()
    split["walk"] = t - start
    for path in files:
        with open(path, "rb") as f:
            data = f.read()
        t1 = clock()
        out = transform(data)
        t2 = clock()
        if args.variant == "plain":
            with open(path, "wb") as f:
                f.write(out)
            t3 = t4 = clock()
        else:
            tmp = os.path.join(os.path.dirname(path), "." + os.path.basename(path) + ".tmp")
            with open(tmp, "xb") as f:
                f.write(out)
                f.flush()
                t3 = clock()
                os.fsync(f.fileno())
            os.replace(tmp, path)
            t4 = clock()
        split["read"] += t1 - t
        split["crypt"] += t2 - t1
        split["write"] += t3 - t2
        split["sync"] += t4 - t3
        t = t4
        read_bytes += len(data)
        written_bytes += len(out)
    wall = clock() - start

    print(json.dumps({"variant": args.variant, "mode": args.mode, "files": len(files),
                      "read_bytes": read_bytes, "written_bytes": written_bytes, "wall_s": wall,
                      "split_s": split}))


if __name__ == "__main__":
    main()
