"""Times our indicators against the peer batch library on the same million candles.

Runs the C++ replay benchmark for every registered indicator, then the peer's functions on the
candles that benchmark dumped, and writes bench/results.md: the side-by-side table for the members
whose definitions coincide after warm-up, and the per-member table with the outliers of each
family.

    python bench/peer_compare.py BENCH_BINARY [--steps N] [--out bench/results.md]
    python bench/peer_compare.py BENCH_BINARY --pairs Atr,Natr   # those rows only, to stdout
"""

from __future__ import annotations

import argparse
import os
import platform
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

# (our name, our params, peer function, peer call on (o, h, l, c, v))
PAIRS = [
    ("Sma", [20], "SMA", lambda t, o, h, l, c, v: t.SMA(c, 20)),
    ("Ema", [20], "EMA", lambda t, o, h, l, c, v: t.EMA(c, 20)),
    ("Wma", [20], "WMA", lambda t, o, h, l, c, v: t.WMA(c, 20)),
    ("Dema", [20], "DEMA", lambda t, o, h, l, c, v: t.DEMA(c, 20)),
    ("Tema", [20], "TEMA", lambda t, o, h, l, c, v: t.TEMA(c, 20)),
    ("Trima", [20], "TRIMA", lambda t, o, h, l, c, v: t.TRIMA(c, 20)),
    ("T3", [5, 0.7], "T3", lambda t, o, h, l, c, v: t.T3(c, 5, 0.7)),
    ("Kama", [10, 2, 30], "KAMA", lambda t, o, h, l, c, v: t.KAMA(c, 10)),
    ("MidPoint", [14], "MIDPOINT", lambda t, o, h, l, c, v: t.MIDPOINT(c, 14)),
    ("MidPrice", [14], "MIDPRICE", lambda t, o, h, l, c, v: t.MIDPRICE(h, l, 14)),
    ("Rsi", [14], "RSI", lambda t, o, h, l, c, v: t.RSI(c, 14)),
    ("MacdIndicator", [12, 26, 9], "MACD", lambda t, o, h, l, c, v: t.MACD(c, 12, 26, 9)),
    ("Mom", [10], "MOM", lambda t, o, h, l, c, v: t.MOM(c, 10)),
    ("Roc", [10], "ROC", lambda t, o, h, l, c, v: t.ROC(c, 10)),
    ("Cmo", [14], "CMO", lambda t, o, h, l, c, v: t.CMO(c, 14)),
    ("Trix", [15], "TRIX", lambda t, o, h, l, c, v: t.TRIX(c, 15)),
    ("Apo", [12, 26], "APO", lambda t, o, h, l, c, v: t.APO(c, 12, 26)),
    ("Ppo", [12, 26], "PPO", lambda t, o, h, l, c, v: t.PPO(c, 12, 26)),
    ("BollingerBands", [20, 2], "BBANDS", lambda t, o, h, l, c, v: t.BBANDS(c, 20, 2, 2)),
    ("Atr", [14], "ATR", lambda t, o, h, l, c, v: t.ATR(h, l, c, 14)),
    ("Natr", [14], "NATR", lambda t, o, h, l, c, v: t.NATR(h, l, c, 14)),
    ("TrueRange", [], "TRANGE", lambda t, o, h, l, c, v: t.TRANGE(h, l, c)),
    ("StdDev", [20], "STDDEV", lambda t, o, h, l, c, v: t.STDDEV(c, 20)),
    ("Variance", [20], "VAR", lambda t, o, h, l, c, v: t.VAR(c, 20)),
    ("LinearRegression", [14], "LINEARREG", lambda t, o, h, l, c, v: t.LINEARREG(c, 14)),
    ("LinRegSlope", [14], "LINEARREG_SLOPE", lambda t, o, h, l, c, v: t.LINEARREG_SLOPE(c, 14)),
    ("LinRegIntercept", [14], "LINEARREG_INTERCEPT",
     lambda t, o, h, l, c, v: t.LINEARREG_INTERCEPT(c, 14)),
    ("LinRegAngle", [14], "LINEARREG_ANGLE", lambda t, o, h, l, c, v: t.LINEARREG_ANGLE(c, 14)),
    ("Tsf", [14], "TSF", lambda t, o, h, l, c, v: t.TSF(c, 14)),
    ("PlusDm", [14], "PLUS_DM", lambda t, o, h, l, c, v: t.PLUS_DM(h, l, 14)),
    ("MinusDm", [14], "MINUS_DM", lambda t, o, h, l, c, v: t.MINUS_DM(h, l, 14)),
    ("PlusDi", [14], "PLUS_DI", lambda t, o, h, l, c, v: t.PLUS_DI(h, l, c, 14)),
    ("MinusDi", [14], "MINUS_DI", lambda t, o, h, l, c, v: t.MINUS_DI(h, l, c, 14)),
    ("Dx", [14], "DX", lambda t, o, h, l, c, v: t.DX(h, l, c, 14)),
    ("Adx", [14], "ADX", lambda t, o, h, l, c, v: t.ADX(h, l, c, 14)),
    ("Adxr", [14], "ADXR", lambda t, o, h, l, c, v: t.ADXR(h, l, c, 14)),
    ("Aroon", [25], "AROON", lambda t, o, h, l, c, v: t.AROON(h, l, 25)),
    ("AroonOscillator", [25], "AROONOSC", lambda t, o, h, l, c, v: t.AROONOSC(h, l, 25)),
    ("Stochastic", [14, 3], "STOCHF", lambda t, o, h, l, c, v: t.STOCHF(h, l, c, 14, 3, 0)),
    ("WilliamsR", [14], "WILLR", lambda t, o, h, l, c, v: t.WILLR(h, l, c, 14)),
    ("Cci", [20], "CCI", lambda t, o, h, l, c, v: t.CCI(h, l, c, 20)),
    ("UltimateOscillator", [7, 14, 28], "ULTOSC",
     lambda t, o, h, l, c, v: t.ULTOSC(h, l, c, 7, 14, 28)),
    ("Obv", [], "OBV", lambda t, o, h, l, c, v: t.OBV(c, v)),
    ("Adl", [], "AD", lambda t, o, h, l, c, v: t.AD(h, l, c, v)),
    ("ChaikinOscillator", [3, 10], "ADOSC", lambda t, o, h, l, c, v: t.ADOSC(h, l, c, v, 3, 10)),
    ("Mfi", [14], "MFI", lambda t, o, h, l, c, v: t.MFI(h, l, c, v, 14)),
    ("BalanceOfPower", [], "BOP", lambda t, o, h, l, c, v: t.BOP(o, h, l, c)),
    ("TypicalPrice", [], "TYPPRICE", lambda t, o, h, l, c, v: t.TYPPRICE(h, l, c)),
    ("MedianPrice", [], "MEDPRICE", lambda t, o, h, l, c, v: t.MEDPRICE(h, l)),
    ("AvgPrice", [], "AVGPRICE", lambda t, o, h, l, c, v: t.AVGPRICE(o, h, l, c)),
    ("WeightedClose", [], "WCLPRICE", lambda t, o, h, l, c, v: t.WCLPRICE(h, l, c)),
]

# What bounds the members that miss 1.5x, from their profiles (kept by hand: re-read them when
# the table moves).
BOUNDS = """\
What bounds the members above 1.5x (each measured by switching the cost off, timing it alone as
a bare loop, or in a profile):

- Atr and Natr: the Wilder step the definition prescribes, `fma(average, n - 1, tr) * (1 / n)`,
  is a dependent chain of about 2 ns per step on its own; Natr adds its division by the close.
- ChaikinOscillator: its two exponential averages of the accumulation line (a multiply, then a
  fused multiply-add, each) are about 2 ns per step on their own, and it reads four columns.
- Wma and Trima: the running update `x + (sum - evicted)` is two dependent additions per step,
  followed by a division; the exact re-summation once per window adds to it (Trima has two
  averages, so two of each).
- Variance, StdDev, the regression members and Tsf: the per-step work of the definitions besides
  the sums: the run of equal values that makes a flat window exact, the divisions by n, and the
  exact re-anchoring of the sums once per window (about a third of LinRegSlope's loop in a
  profile). Computing a block's re-anchorings ahead of its loop gained nothing: the loop is bound
  by its instruction count, not by the latency of the re-anchoring.
- PearsonCorrelation: the window update (the ring, five shifted sums, the two runs of equal
  values) is most of it; the five divisions by n and the root cost about 1 ns, two steps' worth
  issued together.
- MidPoint and MidPrice: the oldest of equal extremes decides the sign of a zero, which fixes
  the scan order of the window-extremes core they share.
- T3: six dependent exponential steps per step.
"""

# Members that read the reference feed: (our name, our params, peer function, peer call on the
# close c and the reference r). The peer correlates whatever it is given, so differences are
# formed before the call.
REFERENCE_PAIRS = [
    ("PearsonCorrelation", [20], "CORREL", lambda t, c, r: t.CORREL(c, r, 20)),
    ("RollingCorrelation", [20], "CORREL of differences",
     lambda t, c, r: t.CORREL(np.diff(c), np.diff(r), 20)),
]


def run_ours(binary: str, steps: int, dump: str, only: list[str] | None,
             values: str | None = None) -> dict[str, float]:
    cmd = [binary, "--steps", str(steps), "--dump", dump]
    if values:
        cmd += ["--values", values]
    if only:
        cmd += ["--only", *only]
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    rows = {}
    for line in out.splitlines()[1:]:
        name, family, params, ns, ns_block = line.split("\t")
        rows[name] = (family, params, float(ns), float(ns_block))
    return rows


BURN_IN = 1000  # steps skipped before comparing values: every pair's seeds have faded by then


def agreement(ours: np.ndarray, peer) -> tuple[float, str]:
    """Largest difference after burn-in between our values and the peer's output (the closest of
    its outputs when it returns several), relative to the peer's typical magnitude."""
    outs = peer if isinstance(peer, (tuple, list)) else (peer,)
    best = (float("inf"), "")
    for k, p in enumerate(outs):
        # Aligned at the last step: a peer fed differences returns one value fewer.
        b = np.asarray(p, dtype=np.float64)
        m = min(len(ours), len(b))
        a, b = ours[len(ours) - m:][BURN_IN:], b[len(b) - m:][BURN_IN:]
        both = ~np.isnan(a) & ~np.isnan(b)
        if not both.any():
            continue
        scale = max(float(np.mean(np.abs(b[both]))), 1e-300)
        rel = float(np.max(np.abs(a[both] - b[both]))) / scale
        if rel < best[0]:
            best = (rel, f"output {k}" if len(outs) > 1 else "")
    return best


def time_peer(fn, talib, cols, steps: int) -> float:
    best = float("inf")
    for _ in range(3):
        t0 = time.thread_time()
        fn(talib, *cols)
        best = min(best, time.thread_time() - t0)
    return best * 1e9 / steps


def machine() -> str:
    model = platform.processor() or "unknown cpu"
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    cxx = subprocess.run(["c++", "--version"], capture_output=True, text=True).stdout.splitlines()
    return f"{model}, {os.cpu_count()} cores, {platform.system()} {platform.release()}, " \
           f"{cxx[0] if cxx else 'c++'}, Python {platform.python_version()}"


def replace_between(text: str, name: str, body: str) -> str:
    start, end = f"<!-- {name}:start -->", f"<!-- {name}:end -->"
    i, j = text.find(start), text.find(end)
    if i < 0 or j < 0:
        return text
    return text[: i + len(start)] + "\n" + body.rstrip("\n") + "\n" + text[j:]


def update_readme(result_lines: list[str], catalogue: str) -> None:
    """Regenerates the performance page's figures from this run."""
    readme = Path(__file__).resolve().parent.parent / "docs" / "performance.md"
    text = readme.read_text()
    # The performance section is the results file up to the per-member table.
    body = "\n".join(result_lines)
    cut = body.find("## Every registered member")
    perf = body[:cut] if cut >= 0 else body
    perf = perf.replace("# Benchmark results\n", "").replace("## ", "### ")
    text = replace_between(text, "bench", perf.strip() + "\n\nFull per-member figures: "
                           "[bench/results.md](bench/results.md).")
    text = replace_between(text, "catalogue", catalogue)
    readme.write_text(text)


def print_pairs(binary: str, steps: int, names: list[str]) -> int:
    import talib  # noqa: PLC0415  (benchmark-only dependency)

    wanted = [p for p in PAIRS + REFERENCE_PAIRS if p[0] in names]
    with tempfile.TemporaryDirectory() as tmp:
        dump = os.path.join(tmp, "candles.f64")
        ours = run_ours(binary, steps, dump,
                        [f"{n}={','.join(str(x) for x in ps)}" for n, ps, _, _ in wanted])
        data = np.fromfile(dump, dtype=np.float64).reshape(6, steps)
    o, h, l, c, v, r = (np.ascontiguousarray(data[i]) for i in range(6))
    for name, _, peer_name, fn in wanted:
        cols = (c, r) if (name, _, peer_name, fn) in REFERENCE_PAIRS else (o, h, l, c, v)
        peer = time_peer(fn, talib, cols, steps)
        block = ours[name][3]
        print(f"{name:<20} ours {block:6.2f}  peer {peer:6.2f} ns/step  ratio {block / peer:5.2f}")
    return 0


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--steps", type=int, default=1_000_000)
    ap.add_argument("--out", default=str(Path(__file__).with_name("results.md")))
    ap.add_argument("--pairs", help="comma-separated members: print only their side-by-side rows "
                    "(ours and the peer timed in the same sitting) and write nothing")
    args = ap.parse_args()
    if args.pairs:
        return print_pairs(args.binary, args.steps, args.pairs.split(","))

    with tempfile.TemporaryDirectory() as tmp:
        dump = os.path.join(tmp, "candles.f64")
        print("timing every registered indicator ...", file=sys.stderr)
        every = run_ours(args.binary, args.steps, dump, None)
        only = [f"{n}={','.join(str(p) for p in ps)}" for n, ps, _, _ in PAIRS + REFERENCE_PAIRS
                if n in every]
        print("timing the side-by-side members ...", file=sys.stderr)
        values_dir = os.path.join(tmp, "values")
        os.mkdir(values_dir)
        paired = run_ours(args.binary, args.steps, dump, only, values_dir) if only else {}
        data = np.fromfile(dump, dtype=np.float64).reshape(6, args.steps)
        ours_values = {n: np.fromfile(os.path.join(values_dir, f"{n}.f64"), dtype=np.float64)
                       for n in paired if os.path.exists(os.path.join(values_dir, f"{n}.f64"))}
    o, h, l, c, v, r = (np.ascontiguousarray(data[i]) for i in range(6))

    try:
        import talib  # noqa: PLC0415  (benchmark-only dependency)
    except ImportError:
        talib = None

    lines = ["# Benchmark results", "",
             f"Machine: {machine()}.", "",
             f"Each figure is the best of three replays of {args.steps:,} valid candles "
             "(random walk; book, trade, derivatives and cross-section steps for the members that "
             "read them), in nanoseconds per step of thread CPU time.", ""]
    lines += ["## Side by side with the peer batch library", ""]
    if talib is None:
        lines += ["The peer library could not be imported; no side-by-side table.", ""]
    else:
        lines += [f"Peer: the `ta-lib` wheel {talib.__version__} (its C core, batch calls over "
                  "numpy arrays). Ours: one virtual update per step, and the block loop the build runs "
                  "(one call per 256 steps, identical values; the block's price columns (open, "
                  "high, low, close, volume, reference) and acceptance flags are derived once per "
                  "block for every evaluator, so they are "
                  "counted in the build below, not in each member; they are laid out as whole "
                  "arrays over the replay, so a member streams through memory as the peer does). "
                  "A member with extras is timed with all of them read, as the peer computes "
                  "all its outputs.", "",
                  f"Agreement: the largest difference of the values after {BURN_IN} steps, relative "
                  "to the peer's mean magnitude, on this very series; a pair whose definitions "
                  "differ is marked *cost only*, and is left out of the median.", "",
                  "| member | params | ours ns/update | ours ns/step, build loop | peer ns/step | "
                  "ratio (build loop/peer) | agreement |",
                  "|---|---|---:|---:|---:|---:|---|"]
        ratios = []
        side_by_side = [(*p, (o, h, l, c, v)) for p in PAIRS]
        side_by_side += [(*p, (c, r)) for p in REFERENCE_PAIRS]
        for name, params, peer_name, fn, cols in side_by_side:
            if name not in paired:
                continue
            ours, ours_block = paired[name][2], paired[name][3]
            peer = time_peer(fn, talib, cols, args.steps)
            rel, which = agreement(ours_values[name], fn(talib, *cols)) \
                if name in ours_values else (float("inf"), "")
            same = rel <= 1e-6  # rounding of long running sums stays far below this
            agree = f"{rel:.1e}{' (' + which + ')' if which else ''}"
            if not same:
                agree += ", *cost only*"
            else:
                ratios.append(ours_block / peer)
            lines.append(f"| {name} ({peer_name}) | {','.join(str(p) for p in params)} | "
                         f"{ours:.2f} | {ours_block:.2f} | {peer:.2f} | {ours_block / peer:.2f} | "
                         f"{agree} |")
        lines.append("")
        if ratios:
            lines += [f"Median ratio over the pairs that agree: {statistics.median(ratios):.2f}; "
                      f"worst {max(ratios):.2f}.", ""]
        lines += [BOUNDS]

    lines += ["## A full build", ""]
    build = subprocess.run([args.binary, "--build", "--steps", str(args.steps)], check=True,
                           capture_output=True, text=True).stdout
    b = dict(line.split("\t") for line in build.splitlines())
    lines += [f"A build (plan, replay and rows, without JSON) of {b['features']} typical features "
              f"({b['evaluators']} distinct evaluators, {b['derived']} of them derived from "
              "another one's values) over one symbol of "
              f"{args.steps:,} candles: "
              f"{float(b['build_ns_per_step']):.1f} ns per step, against "
              f"{float(b['members_ns_per_step']):.1f} ns for the members' own update loops: "
              f"ratio {float(b['ratio']):.2f}.", ""]

    lines += ["## Every registered member", "",
              "Members far above their family's median (more than 5x) are marked with *.", "",
              "| member | family | example params | ns/update | ns/step, build loop |",
              "|---|---|---|---:|---:|"]
    medians = {}
    for fam in {r[0] for r in every.values()}:
        medians[fam] = statistics.median(r[2] for r in every.values() if r[0] == fam)
    for name, (fam, params, ns, ns_block) in sorted(every.items(), key=lambda kv: (kv[1][0], kv[0])):
        mark = " *" if ns > 5 * medians[fam] else ""  # far above the family's median
        lines.append(f"| {name}{mark} | {fam} | {params} | {ns:.2f} | {ns_block:.2f} |")
    lines.append("")
    Path(args.out).write_text("\n".join(lines))
    print(f"wrote {args.out}", file=sys.stderr)
    catalogue = subprocess.run([args.binary, "--catalogue"], check=True, capture_output=True,
                               text=True).stdout
    update_readme(lines, catalogue)
    return 0


if __name__ == "__main__":
    sys.exit(main())
