"""Statistics of the kit: confidence intervals, Jain's index, and the one percentile
definition that ccexp and ccplot share."""
import math
import statistics


def percentile(values, q):
    """The nearest-rank percentile, q from 0 to 1: the smallest value that at least q of the
    values do not exceed (the definition of ccctl trace; docs/TRACE-READING.md)."""
    if not values:
        return None
    s = sorted(values)
    rank = math.ceil(q * len(s))
    return s[min(max(rank, 1), len(s)) - 1]


# Student's t, two-sided 95 %, for 1..30 degrees of freedom.
T975 = (12.706, 4.303, 3.182, 2.776, 2.571, 2.447, 2.365, 2.306, 2.262, 2.228, 2.201, 2.179,
        2.160, 2.145, 2.131, 2.120, 2.110, 2.101, 2.093, 2.086, 2.080, 2.074, 2.069, 2.064,
        2.060, 2.056, 2.052, 2.048, 2.045, 2.042)


def t975(df):
    if df <= len(T975):
        return T975[df - 1]
    # Cornish-Fisher expansion around the normal quantile; within 1e-3 beyond 30.
    z = 1.959964
    g1 = (z**3 + z) / 4
    g2 = (5 * z**5 + 16 * z**3 + 3 * z) / 96
    g3 = (3 * z**7 + 19 * z**5 + 17 * z**3 - 15 * z) / 384
    return z + g1 / df + g2 / df**2 + g3 / df**3


def mean_ci(values):
    """(mean, half-width of the 95 % confidence interval or None with fewer than 2 values)."""
    values = [v for v in values if v is not None]
    if not values:
        return None, None
    m = statistics.fmean(values)
    if len(values) < 2:
        return m, None
    return m, t975(len(values) - 1) * statistics.stdev(values) / math.sqrt(len(values))


def jain(values):
    """Jain's fairness index: (sum x)^2 / (n sum x^2); 1 when all equal, 1/n when one has all."""
    if not values or not any(values):
        return None
    return sum(values) ** 2 / (len(values) * sum(v * v for v in values))


def spread(values):
    """mean, median and 95th percentile of a list, or Nones."""
    if not values:
        return None, None, None
    return statistics.fmean(values), percentile(values, 0.5), percentile(values, 0.95)
