"""The accuracy evaluation behind bench/match/evaluate (which installs what it needs first).

Tracks: every audio file of at least 30 s in the music packages, one per distinct content. A
seeded tenth of them stays out of the index for the open-set row. Each indexed track gives
--starts excerpt starts (one by default); their 5 s and 10 s excerpts are queried clean and in
each condition below, as audio and (as their own rows) as the fingerprint bytes of the longest
type that fits. The baseline fingerprints the same audio with fpcalc -raw and takes the
reference with the lowest bit-error rate over all offsets of all references.
"""

import argparse
import concurrent.futures as futures
import hashlib
import json
import os
import random
import resource
import subprocess
import sys
import tempfile
import time
import wave
import zlib

import numpy as np

RATE = 16000  # the excerpts' rate: enough for both fingerprinters, small to keep

# name -> (sox effects after the excerpt is cut, or None when made with noise, noise kind, SNR)
CONDITIONS = [
    ("clean", [], None),
    ("white 15 dB", None, ("whitenoise", 15)),
    ("white 5 dB", None, ("whitenoise", 5)),
    ("white 0 dB", None, ("whitenoise", 0)),
    ("pink 5 dB", None, ("pinknoise", 5)),
    ("mp3 16 kbit/s", "mp3", None),
    ("ogg ~16 kbit/s", "ogg", None),
    ("telephone", ["sinc", "300-3400"], None),
    ("volume -20 dB", ["vol", "-20dB"], None),
    ("speed +2 %", ["speed", "1.02"], None),
    ("speed -2 %", ["speed", "0.98"], None),
    ("reverb", ["reverb", "30"], None),
]
LENGTHS = (5, 10)
OPEN_STARTS = 10  # excerpts per held-out track, for each start of an indexed one
BER_ACCEPT = 0.35  # baseline: a best bit-error rate below this counts as a match (open set)


def run(args, **kw):
    return subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kw)


def sox(*args):
    r = run(["sox", *map(str, args)])
    if r.returncode != 0:
        raise RuntimeError("sox " + " ".join(map(str, args)) + ": " + r.stderr)


def duration(path):
    r = run(["soxi", "-D", path])
    try:
        return float(r.stdout.strip())
    except ValueError:
        return 0.0


def package_files(packages):
    files = []
    for p in packages:
        r = run(["dpkg", "-L", p])
        for line in r.stdout.splitlines():
            if line.lower().endswith((".ogg", ".mp3", ".flac", ".wav")) and os.path.isfile(line):
                files.append(line)
    return files


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 16), b""):
            h.update(block)
    return h.hexdigest()


def read_wav(path):
    with wave.open(path, "rb") as w:
        data = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float64)
    return data


def write_wav(path, samples):
    pcm = np.clip(np.round(samples), -32768, 32767).astype("<i2")
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(pcm.tobytes())


def add_noise(clean, out, kind, snr, seed):
    """`clean` plus white or pink Gaussian noise at `snr` dB below its power; the noise comes from
    `seed`, so a run can be repeated exactly."""
    x = read_wav(clean)
    rng = np.random.default_rng(seed)
    n = rng.standard_normal(len(x))
    if kind == "pinknoise":  # 1/f power: the white spectrum shaped by 1/sqrt(f)
        spectrum = np.fft.rfft(n)
        f = np.arange(len(spectrum), dtype=np.float64)
        f[0] = 1.0
        n = np.fft.irfft(spectrum / np.sqrt(f), len(x))
    px, pn = np.mean(x * x), np.mean(n * n)
    gain = np.sqrt(px / (pn * 10 ** (snr / 10))) if pn > 0 else 0.0
    write_wav(out, x + gain * n)


def make_query(source, start, length, condition, out_dir, tag):
    """The excerpt of `length` s at `start` in `condition`, as a 16-bit WAV (codecs are decoded
    back to WAV after encoding, so both fingerprinters read the same audio)."""
    name, effects, noise = condition
    clean = os.path.join(out_dir, f"{tag}-{length}-clean.wav")
    if not os.path.exists(clean):
        sox(source, "-r", RATE, "-c", "1", "-b", "16", clean, "trim", start, length)
    if name == "clean":
        return clean
    safe = "".join(c if c.isalnum() else "_" for c in name)
    out = os.path.join(out_dir, f"{tag}-{length}-{safe}.wav")
    if os.path.exists(out):
        return out
    if noise is not None:
        add_noise(clean, out, noise[0], noise[1], zlib.crc32(f"{tag}-{length}-{name}".encode()))
    elif effects == "mp3":
        coded = out + ".mp3"
        sox(clean, "-C", "16", coded)
        sox(coded, "-r", RATE, "-c", "1", "-b", "16", out)
        os.remove(coded)
    elif effects == "ogg":
        coded = out + ".ogg"
        sox(clean, "-r", "11025", "-C", "-1", coded)
        sox(coded, "-r", RATE, "-c", "1", "-b", "16", out)
        os.remove(coded)
    else:
        sox(clean, out, *effects, "rate", RATE)
    return out


def ours(build, index, query, fingerprint=None):
    """(name or None, seconds)"""
    mm = os.path.join(build, "bin", "melody-match")
    if fingerprint is None:
        args = [mm, "query", index, query, "--json"]
    else:
        args = [mm, "query", index, "--fingerprint", fingerprint, "--json"]
    t0 = time.perf_counter()
    r = run(args)
    elapsed = time.perf_counter() - t0
    if r.returncode not in (0, 1):
        raise RuntimeError(" ".join(args) + ": " + r.stderr)
    matches = json.loads(r.stdout)["matches"]
    return (matches[0]["name"] if matches else None), elapsed


def fingerprint_bytes(build, query, length, out):
    kind = 3 if length >= 9 else 1  # the longest type that fits: 9 s for 10 s, 3 s for 5 s
    mf = os.path.join(build, "bin", "melody-fingerprint")
    r = run([mf, "--type", str(kind), "-o", out, query])
    if r.returncode != 0:
        return None
    return out


def fpcalc(path, length=None):
    args = ["fpcalc", "-raw", "-json"]
    if length:
        args += ["-length", str(length)]
    r = run(args + [path])
    # fpcalc exits non-zero when its decoder reports the end of the file as an error; the
    # fingerprint it printed is whole then.
    try:
        return np.array(json.loads(r.stdout)["fingerprint"], dtype=np.uint32)
    except (ValueError, KeyError):
        return np.zeros(0, dtype=np.uint32)


POPCOUNT = np.array([bin(i).count("1") for i in range(256)], dtype=np.uint8)


def best_ber(query, references):
    """(index of the reference with the lowest bit-error rate over all offsets, that rate)"""
    n = len(query)
    best, best_i = 1.0, -1
    if n == 0:
        return best_i, best
    for i, ref in enumerate(references):
        if len(ref) < n:
            continue
        windows = np.lib.stride_tricks.sliding_window_view(ref, n)
        x = np.bitwise_xor(windows, query[None, :])
        bits = POPCOUNT[x.view(np.uint8)].reshape(len(windows), -1).sum(axis=1)
        ber = bits.min() / (32.0 * n)
        if ber < best:
            best, best_i = ber, i
    return best_i, best


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--packages", required=True)
    ap.add_argument("--work", default=None)
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--tracks", type=int, default=0, help="use at most N tracks (0: all)")
    ap.add_argument("--starts", type=int, default=1,
                    help="excerpt starts per indexed track (and 10 times as many per held-out one)")
    a = ap.parse_args()
    if a.starts < 1:
        ap.error("--starts must be at least 1")
    work = a.work or tempfile.mkdtemp(prefix="melody-match-eval-")
    os.makedirs(work, exist_ok=True)
    queries_dir = os.path.join(work, "queries")
    os.makedirs(queries_dir, exist_ok=True)
    rng = random.Random(a.seed)

    seen, tracks = set(), []
    for f in sorted(package_files(a.packages.split())):
        d = duration(f)
        if d < 30:
            continue
        digest = sha256(f)
        if digest in seen:
            continue
        seen.add(digest)
        tracks.append((f, d))
    rng.shuffle(tracks)
    if a.tracks:
        tracks = tracks[: a.tracks]
    held_out = tracks[: max(1, len(tracks) // 10)]
    indexed = tracks[len(held_out):]
    hours = sum(d for _, d in indexed) / 3600
    print(f"{len(tracks)} distinct tracks of 30 s or more; {len(indexed)} indexed "
          f"({hours:.2f} h), {len(held_out)} held out", flush=True)

    index = os.path.join(work, "index")
    mm = os.path.join(a.build, "bin", "melody-match")
    if not os.path.exists(os.path.join(index, "data.mdb")):
        # One decoding and hashing thread, so the processor time is that of one core, decoding
        # included.
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        t0 = time.perf_counter()
        r = run([mm, "add", index, *[f for f, _ in indexed], "-j", "1"])
        took = time.perf_counter() - t0
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
        if r.returncode != 0:
            print(r.stderr, file=sys.stderr)
        print(f"indexed with -j 1 in {took:.1f} s ({cpu:.1f} s of processor time): "
              f"{hours * 3600 / cpu:.0f}x real time per core, decoding included", flush=True)
    print(run([mm, "stats", index]).stdout.replace("\n", "; "), flush=True)
    # The name melody-match gives a track: its file name without the extension; two files of one
    # name get -2, -3 in the order they were added, which list tells.
    names = {}
    for line in run([mm, "list", index, "--json"]).stdout.splitlines():
        for t in json.loads(line)["tracks"]:
            names[t["source"]] = t["name"]

    # --starts excerpt starts per indexed track, OPEN_STARTS times as many per held-out one, clear
    # of both ends and not in a silent passage (below -50 dBFS), which neither fingerprinter can
    # know. With one start the draws are those of the runs before --starts existed.
    jobs, silent = [], []
    for k, (f, d) in enumerate(indexed + held_out):
        open_set = k >= len(indexed)
        for s in range(OPEN_STARTS * a.starts if open_set else a.starts):
            tag = f"t{k:03d}s{s}"
            for attempt in range(20):
                start = round(rng.uniform(5.0, max(5.0, d - 20.0)), 2)
                probe = make_query(f, start, LENGTHS[-1], CONDITIONS[0], queries_dir,
                                   f"{tag}a{attempt}")
                level = np.sqrt(np.mean(read_wav(probe) ** 2)) / 32768
                os.remove(probe)
                if level > 10 ** (-50 / 20):
                    break
            else:
                silent.append(f)  # a track of silence (there is one): nothing to recognise
                break
            jobs.append((tag, f, start, open_set))

    if silent:
        print("not queried, silent wherever an excerpt was tried: " + ", ".join(silent))
    print("fingerprinting the references for the baseline", flush=True)
    with futures.ThreadPoolExecutor(a.jobs) as pool:
        ref_fp = list(pool.map(lambda t: fpcalc(t[0], 100000), indexed))

    results = []  # (condition, length, mode, correct, matched, seconds)

    def one(job):
        tag, f, start, open_set = job
        rows = []
        for length in LENGTHS:
            for condition in CONDITIONS if not open_set else CONDITIONS[:1]:
                q = make_query(f, start, length, condition, queries_dir, tag)
                want = None if open_set else names.get(f)
                got, took = ours(a.build, index, q)
                label = "open set" if open_set else condition[0]
                rows.append((label, length, "melody-match", got == want and want is not None,
                             got is not None, took))
                fp = fingerprint_bytes(a.build, q, length, q + ".fp")
                got_fp = ours(a.build, index, None, fp)[0] if fp else None
                rows.append((label, length, "fingerprint bytes", got_fp == want and want is not None,
                             got_fp is not None, 0.0))
                i, ber = best_ber(fpcalc(q), ref_fp)
                right = (not open_set) and i >= 0 and indexed[i][0] == f
                rows.append((label, length, "chromaprint", right, ber < BER_ACCEPT, 0.0))
        return rows

    t0 = time.perf_counter()
    with futures.ThreadPoolExecutor(a.jobs) as pool:
        for n, rows in enumerate(pool.map(one, jobs), 1):
            results.extend(rows)
            if n % 10 == 0:
                print(f"  {n}/{len(jobs)} excerpts queried ({time.perf_counter() - t0:.0f} s)",
                      flush=True)

    with open(os.path.join(work, "results.csv"), "w") as out:
        out.write("condition,length,mode,correct,matched,seconds\n")
        for r in results:
            out.write(",".join(map(str, r)) + "\n")

    modes = ["melody-match", "chromaprint", "fingerprint bytes"]
    print()
    per_row = sum(1 for j in jobs if not j[3])
    per_open = len(jobs) - per_row
    print(f"Top-1 accuracy (% of queries whose best answer is the right track; {per_row} queries "
          f"per cell, {per_open} in the open-set row)")
    head = "| condition | " + " | ".join(f"{m} {L} s" for L in LENGTHS for m in modes) + " |"
    print(head)
    print("|" + "---|" * (1 + len(LENGTHS) * len(modes)))
    for condition in [c[0] for c in CONDITIONS]:
        cells = []
        for L in LENGTHS:
            for m in modes:
                sel = [r for r in results if r[0] == condition and r[1] == L and r[2] == m]
                cells.append(f"{100.0 * sum(r[3] for r in sel) / len(sel):.1f}" if sel else "-")
        print(f"| {condition} | " + " | ".join(cells) + " |")
    cells = []
    for L in LENGTHS:
        for m in modes:
            sel = [r for r in results if r[0] == "open set" and r[1] == L and r[2] == m]
            cells.append(f"{100.0 * sum(r[4] for r in sel) / len(sel):.1f}" if sel else "-")
    print("| open set: % matched (should be 0) | " + " | ".join(cells) + " |")
    print()
    print(f"Chromaprint's open-set row counts a best bit-error rate below {BER_ACCEPT} as a match.")
    times = sorted(r[5] for r in results if r[2] == "melody-match" and r[0] != "open set")
    if times:
        print(f"melody-match query, whole process: median {1000 * times[len(times) // 2]:.0f} ms")
    print(f"work folder: {work}")


if __name__ == "__main__":
    main()
