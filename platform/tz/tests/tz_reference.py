#!/usr/bin/env python3
"""Prints, for each named zone, the offset and abbreviation zoneinfo gives at every half hour of
a year, as change points: NAME|T OFFSET ABBR|T OFFSET ABBR|... (T in seconds since 1970, UTC)."""
import datetime
import importlib.util
import sys
import zoneinfo

loader_info = importlib.util.spec_from_file_location("gen", sys.argv[1])
gen = importlib.util.module_from_spec(loader_info)
loader_info.loader.exec_module(gen)
year = int(sys.argv[2])
start = int(datetime.datetime(year, 1, 1, tzinfo=datetime.timezone.utc).timestamp())
end = int(datetime.datetime(year + 1, 1, 1, tzinfo=datetime.timezone.utc).timestamp())
for name, iana in gen.ZONES:
    z = zoneinfo.ZoneInfo(iana)
    out, last = [name], None
    for t in range(start, end, 1800):
        d = datetime.datetime.fromtimestamp(t, z)
        v = (int(d.utcoffset().total_seconds() // 60), d.tzname())
        if v != last:
            out.append(f"{t} {v[0]} {v[1]}")
            last = v
    print("|".join(out))
