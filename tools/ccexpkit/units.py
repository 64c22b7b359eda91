"""Units of the experiment file and of the tools' command lines: rates, times, byte counts,
percentages, and how ccexp writes them back."""
import re

NUMBER = r"(\d+(?:\.\d*)?|\.\d+)"
# Rates as cclink reads them too (tools/cclink/Options.cpp; one table of cases checks both,
# tests/tools/rate_cases.txt): bits per second with decimal and binary prefixes, each also as a
# unit per second ("Mbit/s"). A bare number is bit/s; case does not matter.
BIT_RATE_UNITS = {"bit": 1.0, "kbit": 1e3, "mbit": 1e6, "gbit": 1e9, "tbit": 1e12,
                  "kibit": 2.0**10, "mibit": 2.0**20, "gibit": 2.0**30}
RATE_UNITS = {"": 1.0, **BIT_RATE_UNITS, **{f"{u}/s": v for u, v in BIT_RATE_UNITS.items()}}
# tc's byte units are refused: its "20mbps" is 20 megabytes per second, 160 Mbit/s, where
# most who write it mean 20 Mbit/s. The bit unit of the same prefix, and the bytes' factor.
BYTE_RATE_UNITS = {"bps": ("bit", 8.0), "kbps": ("kbit", 8e3), "mbps": ("mbit", 8e6),
                   "gbps": ("gbit", 8e9)}
BLANKS = " \t"  # may stand around a rate and between its number and its unit
TIME_UNITS = {"us": 1e-6, "ms": 1e-3, "s": 1.0}
BYTE_UNITS = {"b": 1, "kb": 10**3, "mb": 10**6, "gb": 10**9,
              "kib": 2**10, "mib": 2**20, "gib": 2**30}
MIN_RATE_BPS, MAX_RATE_BPS = 10e3, 10e9
ALGORITHM_NAME = re.compile(r"[a-z0-9_]{1,15}")  # TCP_CA_NAME_MAX is 16 with the NUL


class FieldError(Exception):
    """A value that does not fit its field; the caller adds the field's name and line."""


def parse_rate(value):
    """bits per second from "20mbit", "20Mbit/s", "500kbit", "2mibit", "20000000" or a bare
    integer (bit/s): the one rate parser of the tools. tc's byte units ("20mbps") are refused
    with what to write instead."""
    if isinstance(value, int) and not isinstance(value, bool):
        bps = float(value)
    elif isinstance(value, str):
        m = re.fullmatch(NUMBER + f"[{BLANKS}]*([A-Za-z/]*)", value.strip(BLANKS))
        if not m:
            raise FieldError(f'"{value}" is not a rate: write e.g. "20mbit"')
        unit = m.group(2).lower()
        if unit in BYTE_RATE_UNITS:
            bits, scale = BYTE_RATE_UNITS[unit]
            raise FieldError(f'"{value}": write {m.group(1)}{bits} (tc\'s bps means bytes per '
                             f'second: {value.strip(BLANKS)} would be '
                             f'{format_rate(float(m.group(1)) * scale)})')
        if unit not in RATE_UNITS:
            raise FieldError(f'unknown unit "{m.group(2)}" in "{value}": use bit, kbit, mbit, '
                             'gbit, tbit, kibit, mibit or gibit (each also per second, as '
                             'Mbit/s)')
        bps = float(m.group(1)) * RATE_UNITS[unit]
    else:
        raise FieldError(f"must be a rate such as \"20mbit\", not {type_name(value)}")
    if not MIN_RATE_BPS <= bps <= MAX_RATE_BPS:
        raise FieldError(f'{format_rate(bps)} is out of range (10kbit to 10gbit)')
    return bps


def parse_time(value, lo=0.0, hi=None, positive=False):
    """Seconds from "40ms", "500us", "2.5s"; a bare number is refused (which unit?)."""
    if isinstance(value, (int, float)) and not isinstance(value, bool):
        raise FieldError(f'{value} has no unit: write e.g. "{value}ms" or "{value}s"')
    if not isinstance(value, str):
        raise FieldError(f"must be a time such as \"40ms\", not {type_name(value)}")
    m = re.fullmatch(NUMBER + r"\s*([A-Za-z]*)", value.strip())
    if not m:
        raise FieldError(f'"{value}" is not a time: write e.g. "40ms" or "2s"')
    unit = m.group(2).lower()
    if unit not in TIME_UNITS:
        what = f'unknown unit "{m.group(2)}"' if unit else "no unit"
        raise FieldError(f'{what} in "{value}": use us, ms or s')
    seconds = float(m.group(1)) * TIME_UNITS[unit]
    if seconds < lo or (hi is not None and seconds > hi) or (positive and seconds <= 0):
        bound = f"more than {format_time(lo)}" if positive else f"at least {format_time(lo)}"
        if hi is not None:
            bound += f" and at most {format_time(hi)}"
        raise FieldError(f'"{value}" is out of range (must be {bound})')
    return seconds


def parse_bytes(value):
    """Bytes from an integer or "10MB", "512KiB", "1GB" (KB = 1000, KiB = 1024)."""
    if isinstance(value, int) and not isinstance(value, bool):
        n = value
    elif isinstance(value, str):
        m = re.fullmatch(NUMBER + r"\s*([A-Za-z]*)", value.strip())
        if not m:
            raise FieldError(f'"{value}" is not a byte count: write e.g. "10MB" or 1000000')
        unit = m.group(2).lower() or "b"
        if unit not in BYTE_UNITS:
            raise FieldError(f'unknown unit "{m.group(2)}" in "{value}": use B, KB, MB, GB, '
                             'KiB, MiB or GiB')
        n = int(float(m.group(1)) * BYTE_UNITS[unit])
    else:
        raise FieldError(f"must be a byte count such as \"10MB\", not {type_name(value)}")
    if n <= 0:
        raise FieldError(f"{value} is out of range (must be more than 0 bytes)")
    return n


def parse_loss(value):
    """Percent of packets lost, from 0.5 or "0.5%"."""
    if isinstance(value, str):
        m = re.fullmatch(NUMBER + r"\s*%?", value.strip())
        if not m:
            raise FieldError(f'"{value}" is not a percentage: write e.g. 0.5 or "0.5%"')
        pct = float(m.group(1))
    elif isinstance(value, (int, float)) and not isinstance(value, bool):
        pct = float(value)
    else:
        raise FieldError(f"must be a percentage such as 0.5, not {type_name(value)}")
    if not 0 <= pct < 100:
        raise FieldError(f"{value} is out of range (0 to less than 100 percent)")
    return pct


def parse_int(value, lo, hi):
    if not isinstance(value, int) or isinstance(value, bool):
        raise FieldError(f"must be a whole number, not {type_name(value)}")
    if not lo <= value <= hi:
        raise FieldError(f"{value} is out of range ({lo} to {hi})")
    return value


def parse_choice(value, choices):
    if not isinstance(value, str):
        raise FieldError(f"must be a string, not {type_name(value)}")
    if value not in choices:
        raise FieldError(f'"{value}" is not one of {", ".join(choices)}')
    return value


def parse_name(value):
    if not isinstance(value, str):
        raise FieldError(f"must be a string, not {type_name(value)}")
    return value


def parse_algorithm(value):
    if not isinstance(value, str):
        raise FieldError(f"must be a string such as \"cubic\", not {type_name(value)}")
    if not ALGORITHM_NAME.fullmatch(value):
        raise FieldError(f'"{value}" is not an algorithm name (lower-case letters, digits and _, '
                         'at most 15)')
    return value


def type_name(value):
    return {bool: "true/false", int: "a number", float: "a number", str: "a string",
            list: "an array", dict: "a table"}.get(type(value), type(value).__name__)


def format_rate(bps):
    for unit, scale in (("gbit", 1e9), ("mbit", 1e6), ("kbit", 1e3)):
        if bps >= scale and abs(bps / scale - round(bps / scale, 3)) < 1e-9:
            return f"{bps / scale:g}{unit}"
    return f"{bps:.0f}bit"


def format_time(seconds):
    if seconds == 0:
        return "0s"
    if seconds >= 1:
        return f"{seconds:g}s"
    if seconds >= 1e-3:
        return f"{seconds * 1e3:g}ms"
    return f"{seconds * 1e6:g}us"


def format_bytes(n):
    for unit, scale in (("GB", 10**9), ("MB", 10**6), ("KB", 10**3)):
        if n >= scale:
            return f"{n / scale:g}{unit}"
    return f"{n}B"
