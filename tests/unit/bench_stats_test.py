"""The benchmark's ratio arithmetic: pairs in, the median ratio, its interval and the verdict
out, including a pair that a slow moment of the machine spoiled."""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench"))
import stats  # noqa: E402


class Ratios(unittest.TestCase):
    def test_summary_table(self):
        # (name, pairs, median ratio, interval within which it must fall)
        cases = [
            ("one pair", [(1.1, 1.0)], 1.1, (1.1, 1.1)),
            ("steady", [(1.05, 1.0), (2.1, 2.0), (0.525, 0.5), (1.05, 1.0)], 1.05, (1.05, 1.05)),
            # A pair measured in a slow moment: its ratio is an outlier, which moves the
            # median and the interval little, where a ratio of the two sides' means would
            # move by a third.
            ("outlier pair", [(1.00, 1.0), (1.02, 1.0), (0.98, 1.0), (1.01, 1.0), (0.99, 1.0),
                              (3.00, 1.0), (1.00, 1.0)], 1.00, (0.98, 1.02)),
        ]
        for name, pairs, ratio, (low, high) in cases:
            with self.subTest(name):
                s = stats.summary(pairs)
                self.assertAlmostEqual(s["ratio"], ratio, places=9)
                self.assertEqual(s["pairs"], len(pairs))
                self.assertLessEqual(low - 1e-9, s["low"])
                self.assertLessEqual(s["low"], s["ratio"])
                self.assertLessEqual(s["ratio"], s["high"])
                self.assertLessEqual(s["high"], high + 1e-9)

    def test_interval_narrows_with_more_pairs_and_is_repeatable(self):
        spread = [0.9, 1.1, 1.0, 0.95, 1.05]
        few = stats.interval(spread)
        many = stats.interval(spread * 8)
        self.assertLess(many[1] - many[0], few[1] - few[0])
        self.assertEqual(stats.interval(spread * 8), many)  # a fixed seed
        self.assertFalse(stats.narrow_enough([(v, 1.0) for v in spread], 0.03, 5))
        self.assertTrue(stats.narrow_enough([(1.0 + v / 1000, 1.0) for v in range(-5, 6)],
                                            0.03, 5))
        self.assertFalse(stats.narrow_enough([(1.0, 1.0)] * 4, 0.03, 5))  # too few pairs

    def test_verdict(self):
        cases = [((1.12, 1.20), 1.10, "over goal"),
                 ((1.05, 1.15), 1.10, "at the goal (within noise)"),
                 ((1.00, 1.10), 1.10, "within goal"),
                 ((0.90, 0.95), 1.03, "within goal")]
        for (low, high), goal, said in cases:
            with self.subTest(low=low, high=high, goal=goal):
                self.assertEqual(stats.verdict(low, high, goal), said)


if __name__ == "__main__":
    unittest.main()
