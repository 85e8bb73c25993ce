"""Checks that a file joined by another tool holds the same data as the
reference: every variable of the reference, with the same shape and equal
values (as numbers, so a coordinate widened from float to double still
matches). Attributes and the order of dimensions in the header may differ.

    same_data.py REFERENCE CANDIDATE    (exit 0: same data; 1: not)
"""

import sys

import netCDF4
import numpy


def values(dataset: netCDF4.Dataset, name: str) -> numpy.ndarray:
    variable = dataset.variables[name]
    variable.set_auto_maskandscale(False)
    return numpy.asarray(variable[...])


def main() -> int:
    if len(sys.argv) != 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    with netCDF4.Dataset(sys.argv[1]) as reference, netCDF4.Dataset(sys.argv[2]) as candidate:
        for name in reference.variables:
            if name not in candidate.variables:
                print(f"same_data.py: {sys.argv[2]} lacks variable {name}", file=sys.stderr)
                return 1
            expected, got = values(reference, name), values(candidate, name)
            inexact = expected.dtype.kind in "fc" and got.dtype.kind in "fc"
            if expected.shape != got.shape or not numpy.array_equal(
                expected, got, equal_nan=inexact
            ):
                print(f"same_data.py: {sys.argv[2]}: variable {name} differs", file=sys.stderr)
                return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
