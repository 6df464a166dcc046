#!/usr/bin/env python3
"""Power cuts on FAT32, exFAT and NTFS images, each through its FUSE driver (fusefat, exfat-fuse, ntfs-3g).

A cut is made in one of two ways:
  sweep   the daemon is killed just before its N-th write to the device (a preloaded shim), so the image holds
          exactly what reached the device; N runs over the writes of a run, evenly spaced.
  random  at a random moment of the run the daemon is stopped (SIGSTOP), the device is copied as it stands, the
          run is killed and the daemon let go on.
Then the image is repaired with the file system's fsck and mounted again, and every file must hold its old or
its complete new content (checked against Python's Fernet), no other name may have appeared, and the next run
must clear or name every temporary that is left; a file may stay under a named temporary that holds its
content whole only where the driver refuses the file's name in that folder to a plain create. Needs root, /dev/fuse, loop devices and the drivers; skips
with the reason (exit 77) where they are missing.

Usage: fuse_power_cut.py --run-tool PATH --shim PATH [--fs fat32,exfat,ntfs] [--cuts N] [--mode sweep|random]
                         [--seed S] [--files small|full]
"""
import argparse
import errno
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from cryptography.fernet import Fernet, InvalidToken

SKIP = 77
KEY = b"Ud2S5Lu8SO0kVXBCyN3ZJ6WfLpqm3bz8kJFfWZwQyxI="

DRIVERS = {
    # name: (mkfs command, fsck command, needs a loop device, tools)
    "fat32": (["mkfs.vfat", "-F", "32"], ["fsck.vfat", "-a", "-w"], False, ["fusefat", "mkfs.vfat", "fsck.vfat"]),
    "exfat": (["mkfs.exfat"], ["fsck.exfat", "-y"], True, ["mount.exfat-fuse", "mkfs.exfat", "fsck.exfat"]),
    "ntfs": (["mkntfs", "-F", "-Q"], ["ntfsfix"], False, ["ntfs-3g", "mkntfs", "ntfsfix"]),
}


def tree_files(kind):
    """(relative path, size): small, mid and one larger file, and names of 240 characters and more."""
    files = [("a/empty", 0), ("a/one", 1), ("a/b/small", 900), ("a/b/mid", 70000), ("c/notes.txt", 5000)]
    files += [("a/" + "n" * 240, 3000), ("c/" + "e" * 250, 2000), ("c/" + "L" * 255, 1500)]
    if kind == "full":
        files += [("d/f%02d" % i, (i * 7919) % 40000) for i in range(24)]
        files += [("big/large", 3 << 20)]
    else:
        files += [("big/large", 600000)]
    return files


def content(path, size):
    rng = random.Random(path)
    return rng.randbytes(size)


def run(cmd, check=True, **kw):
    result = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, **kw)
    if check and result.returncode != 0:
        raise RuntimeError("%s: exit %d: %s" % (" ".join(cmd), result.returncode, result.stdout.decode(errors="replace")))
    return result


class Mount:
    """One FUSE mount of an image (through a loop device where the driver needs one); optionally with the
    device-cut shim preloaded into the daemon."""

    def __init__(self, fs, image, point, shim=None, cut_at=0, count_path=None):
        self.fs, self.image, self.point = fs, image, point
        self.loop = None
        os.makedirs(point, exist_ok=True)
        device = image
        if DRIVERS[fs][2]:
            self.loop = run(["losetup", "-f", "--show", image]).stdout.decode().strip()
            device = self.loop
        env = dict(os.environ)
        if shim:
            env.update(LD_PRELOAD=shim, VORELIN_CUT_IMAGE=device, VORELIN_CUT_AT=str(cut_at))
            if count_path:
                env["VORELIN_CUT_COUNT"] = count_path
        if fs == "fat32":
            cmd = ["fusefat", "-f", "-o", "rw+", device, point]
        elif fs == "exfat":
            cmd = ["mount.exfat-fuse", "-d", device, point]
        else:
            cmd = ["ntfs-3g", "-o", "no_detach", device, point]
        self.daemon = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(200):
            if os.path.ismount(point):
                return
            if self.daemon.poll() is not None:
                break
            time.sleep(0.02)
        self.close()
        raise RuntimeError("cannot mount %s with %s" % (image, cmd[0]))

    @property
    def device(self):
        return self.loop or self.image

    def cut(self):
        """The daemon dies as the device would: whatever it has not written is lost."""
        if self.daemon.poll() is None:
            self.daemon.send_signal(signal.SIGKILL)
        self.daemon.wait()

    def close(self):
        if self.daemon.poll() is None:
            run(["fusermount", "-u", self.point], check=False)
        # A daemon that died leaves its mount behind, not connected.
        run(["fusermount", "-u", "-z", self.point], check=False)
        try:
            self.daemon.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.daemon.kill()
            self.daemon.wait()
        if self.loop:
            run(["losetup", "-d", self.loop], check=False)
            self.loop = None


class Campaign:
    def __init__(self, args, scratch):
        self.args = args
        self.scratch = scratch
        self.files = tree_files(args.files)
        self.plain = {path: content(path, size) for path, size in self.files}
        self.fernet = Fernet(KEY)
        self.rng = random.Random(args.seed)
        self.point = os.path.join(scratch, "mnt")

    def make_image(self, fs, path, encrypted):
        with open(path, "wb") as out:
            out.truncate(96 << 20)
        run(DRIVERS[fs][0] + [path])
        m = Mount(fs, path, self.point)
        try:
            for rel, _ in self.files:
                target = os.path.join(self.point, "tree", rel)
                os.makedirs(os.path.dirname(target), exist_ok=True)
                data = self.plain[rel]
                with open(target, "wb") as out:
                    out.write(self.fernet.encrypt(data) if encrypted else data)
        finally:
            m.close()

    def tool(self, mode, tree):
        return subprocess.Popen([self.args.run_tool, mode, KEY.decode(), tree], stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT)

    def check(self, fs, image, encrypting, finished, tally, label, failed=()):
        """Repairs the image, mounts it, and judges every file; then lets the next run clear what is left."""
        fsck = run(DRIVERS[fs][1] + [image], check=False)
        if fsck.returncode not in (0, 1):
            tally["fsck_failed"] += 1
            print("  %s: fsck exit %d: %s" % (label, fsck.returncode, fsck.stdout.decode(errors="replace")[-400:]))
        m = Mount(fs, image, self.point)
        try:
            tree = os.path.join(self.point, "tree")
            bad = []
            for rel, _ in self.files:
                tally["files"] += 1
                path = os.path.join(tree, rel)
                plain = self.plain[rel]
                if not os.path.exists(path):
                    # Between the chain's two renames the old content is under the aside name beside it (or,
                    # where the repair dropped that, the new under the temporary's), and the next run must put
                    # it in place (judged below).
                    folder = os.path.dirname(path)
                    if not any(self.holds_old(os.path.join(folder, name), plain, encrypting)
                               for name in os.listdir(folder) if name.endswith(".old")) and \
                       not any(self.holds_old(os.path.join(folder, name), plain, not encrypting)
                               for name in os.listdir(folder) if name.endswith(".tmp")):
                        tally["lost"] += 1
                        bad.append("lost " + rel[:40])
                    continue
                with open(path, "rb") as f:
                    data = f.read()
                if encrypting:
                    is_old = data == plain
                    try:
                        is_new = not is_old and self.fernet.decrypt(data) == plain
                    except InvalidToken:
                        is_new = False
                else:
                    is_new = data == plain
                    try:
                        is_old = not is_new and self.fernet.decrypt(data) == plain
                    except InvalidToken:
                        is_old = False
                if not is_old and not is_new:
                    tally["partial"] += 1
                    bad.append("neither old nor new (%d bytes) %s" % (len(data), rel[:40]))
                elif finished and is_old and path not in failed:
                    tally["done_but_old"] += 1
                    bad.append("run ended, yet old: " + rel[:40])
            known = {os.path.join(tree, rel) for rel, _ in self.files}
            extra = []
            for folder, _, names in os.walk(tree):
                for name in names:
                    path = os.path.join(folder, name)
                    if path not in known:
                        extra.append(path)
            strays = [p for p in extra if not os.path.basename(p).startswith(".vorelin-")]
            if strays:
                tally["stray"] += len(strays)
                bad += ["a name that was not there: " + os.path.relpath(p, tree)[:40] for p in strays]
            if extra:
                tally["with_temporary"] += 1
            # The next run: a decryption to the end restores every file's plaintext and clears or names
            # every temporary. A file whose name the driver refuses in its folder (checked here with a create
            # of our own) may stay under a temporary that holds its content whole and that the run names.
            outs = [self.next_run(tree)]
            if "end=0" not in outs[0] and self.ended_at_kept(outs[0], tree, self.kept_aside(tree, outs[0])):
                # A decryption ends at the file it cannot write and leaves the files after it to the next run.
                outs.append(self.next_run(tree))
            out = "".join(outs)
            kept = self.kept_aside(tree, out)
            named = {line.split(": ", 2)[1] for line in out.splitlines() if line.startswith("left: ")}
            for folder, _, names in os.walk(tree):
                for name in names:
                    path = os.path.join(folder, name)
                    if path in known:
                        with open(path, "rb") as f:
                            if f.read() != self.plain[os.path.relpath(path, tree)]:
                                tally["not_plain_after"] += 1
                                bad.append("not plain after the next run: " + os.path.relpath(path, tree)[:40])
                    elif path not in named:
                        tally["left_unnamed"] += 1
                        bad.append("left, named nowhere: " + os.path.relpath(path, tree)[:40])
            for rel, _ in self.files:
                if os.path.exists(os.path.join(tree, rel)):
                    continue
                if rel in kept:
                    tally["kept_aside"] += 1
                    print("  %s: %s refused by the driver (a plain create: %s), kept whole as %s, named by the next "
                          "run" % (label, rel[:40], kept[rel][1], os.path.relpath(kept[rel][0], tree)), flush=True)
                else:
                    tally["gone_after"] += 1
                    bad.append("gone after the next run: " + rel[:40])
            if not all("end=0" in o or self.ended_at_kept(o, tree, kept) for o in outs):
                tally["next_run_failed"] += 1
                bad.append("next run: " + out.strip()[-300:])
        finally:
            m.close()
        tally["cuts"] += 1
        status = "ok" if not bad else "FAILED: " + "; ".join(bad)
        print("  %s: %s" % (label, status), flush=True)
        return not bad

    def next_run(self, tree):
        return run([self.args.run_tool, "decrypt", KEY.decode(), tree], check=False).stdout.decode(errors="replace")

    def kept_aside(self, tree, out):
        """{file: (kept path, the create's error)} for each file that is not there after the next run, where the
        driver refuses its name and the next run names the temporary that holds its old or its new content whole.
        Some drivers cannot write a long name into a folder whose free entries lie so (fusefat: a name's entries
        across three clusters), for any program: keeping the content under another name is all a run can do."""
        kept = {}
        for rel, _ in self.files:
            path = os.path.join(tree, rel)
            if os.path.exists(path):
                continue
            for line in out.splitlines():
                if not line.startswith("left: "):
                    continue
                _, where, why = line.split(": ", 2)
                of = re.match(r"(holds the old content|the new content) of ([^,;]*)", why)
                if os.path.dirname(where) != os.path.dirname(path) or not of or of.group(2) != os.path.basename(rel):
                    continue
                if not os.path.exists(where) or not self.whole(where, self.plain[rel]):
                    continue
                refused = self.refused(path)
                if refused:
                    kept[rel] = (where, refused)
                break
        return kept

    def whole(self, path, plain):
        """The file holds `plain` or a token of it."""
        with open(path, "rb") as f:
            data = f.read()
        if data == plain:
            return True
        try:
            return self.fernet.decrypt(data) == plain
        except InvalidToken:
            return False

    @staticmethod
    def refused(path):
        """The error of a plain create of `path`, or None where the driver takes the name (the file made is
        removed again)."""
        try:
            fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        except OSError as error:
            return errno.errorcode.get(error.errno, str(error.errno))
        os.close(fd)
        os.remove(path)
        return None

    @staticmethod
    def ended_at_kept(out, tree, kept):
        """The run ended at a file kept aside, and failed no other."""
        failed = [line.split(": ", 2)[1] for line in out.splitlines() if line.startswith("failed: ")]
        return bool(failed) and all(path in {os.path.join(tree, rel) for rel in kept} for path in failed)

    def holds_old(self, path, plain, encrypting):
        with open(path, "rb") as f:
            data = f.read()
        if encrypting:
            return data == plain
        try:
            return self.fernet.decrypt(data) == plain
        except InvalidToken:
            return False

    def writes_of_run(self, fs, base, encrypting):
        """How many device writes a whole run takes, and how long it takes."""
        work = os.path.join(self.scratch, "work.img")
        shutil.copyfile(base, work)
        count = os.path.join(self.scratch, "count")
        m = Mount(fs, work, self.point, shim=self.args.shim, count_path=count)
        mounting = 0
        try:
            start = time.monotonic()
            tool = self.tool("encrypt" if encrypting else "decrypt", os.path.join(self.point, "tree"))
            out = tool.communicate()[0].decode(errors="replace")
            took = time.monotonic() - start
        finally:
            m.close()
        with open(count) as f:
            total = int(f.read())
        if "end=0" not in out:
            raise RuntimeError("a whole run on %s did not complete: %s" % (fs, out[-500:]))
        return total, took

    def cut_sweep(self, fs, base, encrypting, at, tally, label):
        work = os.path.join(self.scratch, "work.img")
        shutil.copyfile(base, work)
        m = Mount(fs, work, self.point, shim=self.args.shim, cut_at=at)
        try:
            tool = self.tool("encrypt" if encrypting else "decrypt", os.path.join(self.point, "tree"))
            try:
                out = tool.communicate(timeout=120)[0].decode(errors="replace")
            except subprocess.TimeoutExpired:
                tool.kill()
                out = tool.communicate()[0].decode(errors="replace")
            finished = "end=0" in out and m.daemon.poll() is None
            m.cut()
        finally:
            m.close()
        failed = {line.split(": ", 2)[1] for line in out.splitlines() if line.startswith("failed: ")}
        if finished and failed:
            print("  %s: the run failed %d files: %s" % (label, len(failed), out.splitlines()[-1][:200]))
        return self.check(fs, work, encrypting, finished, tally, label, failed)

    def cut_random(self, fs, base, encrypting, after, tally, label):
        work = os.path.join(self.scratch, "work.img")
        cut = os.path.join(self.scratch, "cut.img")
        shutil.copyfile(base, work)
        m = Mount(fs, work, self.point)
        try:
            tool = self.tool("encrypt" if encrypting else "decrypt", os.path.join(self.point, "tree"))
            time.sleep(after)
            m.daemon.send_signal(signal.SIGSTOP)
            finished = tool.poll() is not None
            run(["cp", "--sparse=always", m.device, cut])
            tool.kill()
            m.daemon.send_signal(signal.SIGCONT)
            out = tool.communicate()[0].decode(errors="replace")
            finished = finished and "end=0" in out
        finally:
            m.close()
        os.remove(work)
        return self.check(fs, cut, encrypting, finished, tally, label)

    def campaign(self, fs):
        plain_image = os.path.join(self.scratch, fs + "-plain.img")
        token_image = os.path.join(self.scratch, fs + "-token.img")
        self.make_image(fs, plain_image, False)
        self.make_image(fs, token_image, True)
        tally = {k: 0 for k in ("cuts", "files", "lost", "partial", "done_but_old", "stray", "with_temporary",
                                "left_unnamed", "not_plain_after", "gone_after", "next_run_failed", "fsck_failed",
                                "kept_aside")}
        for encrypting in (True, False):
            base = plain_image if encrypting else token_image
            mode = "encrypt" if encrypting else "decrypt"
            total, took = self.writes_of_run(fs, base, encrypting)
            cuts = max(1, self.args.cuts // 2)
            print("%s %s: a whole run takes %d device writes, %.1f s" % (fs, mode, total, took), flush=True)
            for i in range(cuts):
                if self.args.mode == "sweep":
                    # Evenly over the run, with a random offset, and once past its end.
                    at = total + 1 if i == cuts - 1 else 1 + int((i + self.rng.random()) * total / max(1, cuts - 1))
                    self.cut_sweep(fs, base, encrypting, at, tally, "%s %s cut before write %d of %d" % (fs, mode, at, total))
                else:
                    after = self.rng.uniform(0, took * 1.1)
                    self.cut_random(fs, base, encrypting, after, tally, "%s %s cut after %.2f s" % (fs, mode, after))
        print("%s: %d cuts, %d files checked; lost %d, neither old nor new %d, ended but old %d, stray names %d, "
              "cuts with a temporary %d, temporaries left and named nowhere %d, not plain after the next run %d, "
              "gone after the next run %d, next run failed %d, fsck failed %d; kept under another name where the "
              "driver refuses the name %d" % (
                  fs, tally["cuts"], tally["files"], tally["lost"], tally["partial"], tally["done_but_old"],
                  tally["stray"], tally["with_temporary"], tally["left_unnamed"], tally["not_plain_after"],
                  tally["gone_after"], tally["next_run_failed"], tally["fsck_failed"], tally["kept_aside"]),
              flush=True)
        failures = sum(v for k, v in tally.items() if k not in ("cuts", "files", "with_temporary", "kept_aside"))
        return failures


def missing(fs_list):
    if os.geteuid() != 0:
        return "needs root to mount FUSE file systems and attach loop devices"
    if not os.path.exists("/dev/fuse"):
        return "no /dev/fuse"
    for fs in fs_list:
        for tool in DRIVERS[fs][3] + ["fusermount"] + (["losetup"] if DRIVERS[fs][2] else []):
            if shutil.which(tool) is None:
                return "needs %s (scripts/setup installs it)" % tool
    if any(DRIVERS[fs][2] for fs in fs_list) and not os.path.exists("/dev/loop-control"):
        return "no loop devices"
    return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--run-tool", required=True)
    parser.add_argument("--shim", required=True)
    parser.add_argument("--fs", default="fat32,exfat,ntfs")
    parser.add_argument("--cuts", type=int, default=4)
    parser.add_argument("--mode", choices=("sweep", "random"), default="sweep")
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--files", choices=("small", "full"), default="small")
    args = parser.parse_args()
    if args.seed is None:
        args.seed = random.randrange(1 << 30)
    print("seed %d (--seed %d replays)" % (args.seed, args.seed))
    fs_list = args.fs.split(",")
    reason = missing(fs_list)
    if reason:
        print("skipped: " + reason)
        return SKIP
    failures = 0
    with tempfile.TemporaryDirectory(prefix="vorelin-fuse-cut-") as scratch:
        for fs in fs_list:
            try:
                failures += Campaign(args, scratch).campaign(fs)
            except RuntimeError as error:
                if "cannot mount" in str(error) or "losetup" in str(error):
                    print("skipped %s: %s" % (fs, error))
                    continue
                raise
    print("failures: %d" % failures)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
