"""Ratios of paired samples: the program and its reference measured in turn, one pair at a
time, so that a slow moment of the machine falls on both sides of a pair.

A row's figure is the median of the per-pair ratios, with a 95 % interval from a percentile
bootstrap over the pairs (a fixed seed: the same pairs always give the same interval). A
row is over its goal only when the whole interval is above it."""

import random
import statistics

LEVEL = 0.95
RESAMPLES = 2000
SEED = 20261217


def ratios(pairs):
    """The program's value over the reference's, pair by pair."""
    return [program / reference for program, reference in pairs]


def interval(values, level=LEVEL, resamples=RESAMPLES, seed=SEED):
    """(low, high): the percentile bootstrap interval of the median of values."""
    if not values:
        raise ValueError("no samples")
    if len(values) == 1:
        return values[0], values[0]
    rng = random.Random(seed)
    n = len(values)
    medians = sorted(statistics.median(rng.choices(values, k=n)) for _ in range(resamples))
    tail = (1 - level) / 2
    low = medians[int(tail * (resamples - 1))]
    high = medians[int(round((1 - tail) * (resamples - 1)))]
    return low, high


def summary(pairs):
    """The row's figures: median ratio, its interval, the number of pairs and the absolute
    medians of each side."""
    r = ratios(pairs)
    low, high = interval(r)
    return {"ratio": statistics.median(r), "low": low, "high": high, "pairs": len(pairs),
            "program": statistics.median(p for p, _ in pairs),
            "reference": statistics.median(q for _, q in pairs)}


def narrow_enough(pairs, half_width, min_pairs):
    """Whether sampling may stop: enough pairs, and an interval no wider than +-half_width
    around the median ratio."""
    if len(pairs) < min_pairs:
        return False
    s = summary(pairs)
    return s["high"] - s["ratio"] <= half_width and s["ratio"] - s["low"] <= half_width


def verdict(low, high, goal):
    """Over the goal only when the whole interval is; under it when the whole interval is at
    or below it; otherwise the goal lies inside the noise."""
    if low > goal:
        return "over goal"
    if high <= goal:
        return "within goal"
    return "at the goal (within noise)"
