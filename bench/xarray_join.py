"""Joins a numbered tile set the way an xarray user would: open_mfdataset
over the tiles, combined by their coordinates, then to_netcdf. Values are
kept as stored (no decoding), so the result can be compared bit for bit.

    xarray_join.py BASE OUTPUT    (joins BASE.0000, BASE.0001, ...)
"""

import glob
import sys

import xarray


def main() -> int:
    if len(sys.argv) != 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    base, output = sys.argv[1], sys.argv[2]
    tiles = sorted(glob.glob(glob.escape(base) + ".[0-9]*"))
    if not tiles:
        print(f"xarray_join.py: no tiles named {base}.NNNN", file=sys.stderr)
        return 1
    with xarray.open_mfdataset(tiles, combine="by_coords", decode_cf=False) as joined:
        joined.to_netcdf(output, format="NETCDF3_64BIT")
    return 0


if __name__ == "__main__":
    sys.exit(main())
