#!/usr/bin/python3
"""Reference speed and memory of python3-cryptography's Fernet, for vorelin_bench's fernet mode.

Usage: fernet_reference.py SIZE [SIZE ...]   (sizes in bytes)
Prints one line per size: size, best encrypt seconds, best decrypt seconds, and the peak memory that one
encryption and one decryption add to the process (bytes above the resident size just before the call, with
the input already in memory), each measured in a forked child so that one measurement cannot inflate another.
"""
import os
import sys
import time

from cryptography.fernet import Fernet


def status_bytes(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise RuntimeError(field + " missing")


def peak_extra(operation, argument):
    """Peak resident bytes that operation(argument) adds, measured in a child."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        before = status_bytes("VmRSS")
        result = operation(argument)
        extra = status_bytes("VmHWM") - before
        del result
        os.write(write_end, str(extra).encode())
        os._exit(0)
    os.close(write_end)
    with os.fdopen(read_end) as f:
        text = f.read()
    os.waitpid(pid, 0)
    return int(text)


def best_seconds(operation, argument, size):
    reps = 3
    best = float("inf")
    spent = 0.0
    done = 0
    while done < reps or (spent < 0.3 and done < 10000):
        start = time.perf_counter()
        operation(argument)
        elapsed = time.perf_counter() - start
        best = min(best, elapsed)
        spent += elapsed
        done += 1
    return best


def main():
    fernet = Fernet(Fernet.generate_key())
    for size in (int(a) for a in sys.argv[1:]):
        data = os.urandom(size)
        token = fernet.encrypt(data)
        enc = best_seconds(fernet.encrypt, data, size)
        dec = best_seconds(fernet.decrypt, token, size)
        enc_peak = peak_extra(fernet.encrypt, data)
        dec_peak = peak_extra(fernet.decrypt, token)
        print(size, enc, dec, enc_peak, dec_peak, flush=True)


if __name__ == "__main__":
    main()
