#!/usr/bin/env python3
"""Generates the table of named time zones from the system's tzdata (TZif files).

Each named zone is a city name shown to people, mapped to an IANA zone; its rule is the POSIX TZ
string that ends the zone's TZif file (the rule in force from the last listed transition on).
The names and their order are the device's own: they are stored in settings files, so they never
change.

usage: gen_tz_table.py ZONEINFO_DIR OUT.cpp
"""
import re
import sys

# City name -> IANA zone. Several names share a zone (the list names places, not zones).
ZONES = [
    ("Adelaide", "Australia/Adelaide"), ("Almaty", "Asia/Almaty"), ("Amman", "Asia/Amman"),
    ("Amsterdam", "Europe/Amsterdam"), ("Anchorage", "America/Anchorage"), ("Ankara", "Europe/Istanbul"),
    ("Ashgabat", "Asia/Ashgabat"), ("Athens", "Europe/Athens"), ("Atlanta", "America/New_York"),
    ("Auckland", "Pacific/Auckland"), ("Azores", "Atlantic/Azores"), ("Baghdad", "Asia/Baghdad"),
    ("Baku", "Asia/Baku"), ("Bangkok", "Asia/Bangkok"), ("Barbados", "America/Barbados"),
    ("Beijing", "Asia/Shanghai"), ("Beirut", "Asia/Beirut"), ("Belgrade", "Europe/Belgrade"),
    ("Belo Horizonte", "America/Sao_Paulo"), ("Berlin", "Europe/Berlin"), ("Bishkek", "Asia/Bishkek"),
    ("Bogota", "America/Bogota"), ("Boston", "America/New_York"), ("Brazzaville", "Africa/Brazzaville"),
    ("Brisbane", "Australia/Brisbane"), ("Brussels", "Europe/Brussels"),
    ("Buenos Aires", "America/Argentina/Buenos_Aires"), ("Cairo", "Africa/Cairo"),
    ("Cape Verde", "Atlantic/Cape_Verde"), ("Caracas", "America/Caracas"), ("Casablanca", "Africa/Casablanca"),
    ("Chicago", "America/Chicago"), ("Chihuahua", "America/Chihuahua"), ("Colombo", "Asia/Colombo"),
    ("Costa Rica", "America/Costa_Rica"), ("Darwin", "Australia/Darwin"), ("Delhi", "Asia/Kolkata"),
    ("Denver", "America/Denver"), ("Dubai", "Asia/Dubai"), ("Dushanbe", "Asia/Dushanbe"),
    ("Fiji", "Pacific/Fiji"), ("Godthab", "America/Nuuk"), ("Guadalajara", "America/Mexico_City"),
    ("Guam", "Pacific/Guam"), ("Halifax", "America/Halifax"), ("Harare", "Africa/Harare"),
    ("Helsinki", "Europe/Helsinki"), ("Hobart", "Australia/Hobart"), ("Hong Kong", "Asia/Hong_Kong"),
    ("Honolulu", "Pacific/Honolulu"), ("Houston", "America/Chicago"), ("Inland Empire", "America/Los_Angeles"),
    ("Irkutsk", "Asia/Irkutsk"), ("Istanbul", "Europe/Istanbul"), ("Jakarta", "Asia/Jakarta"),
    ("Jerusalem", "Asia/Jerusalem"), ("Kabul", "Asia/Kabul"), ("Kaliningrad", "Europe/Kaliningrad"),
    ("Karachi", "Asia/Karachi"), ("Katmandu", "Asia/Kathmandu"), ("Kiev", "Europe/Kyiv"),
    ("Krasnoyarsk", "Asia/Krasnoyarsk"), ("Kuala Lumpur", "Asia/Kuala_Lumpur"), ("Kuwait", "Asia/Kuwait"),
    ("Lahore", "Asia/Karachi"), ("London", "Europe/London"), ("Los Angeles", "America/Los_Angeles"),
    ("Madrid", "Europe/Madrid"), ("Magadan", "Asia/Magadan"), ("Majuro", "Pacific/Majuro"),
    ("Manaus", "America/Manaus"), ("Mexico City", "America/Mexico_City"), ("Miami", "America/New_York"),
    ("Midway", "Pacific/Midway"), ("Milan", "Europe/Rome"), ("Minsk", "Europe/Minsk"),
    ("Montevideo", "America/Montevideo"), ("Moscow", "Europe/Moscow"), ("Nairobi", "Africa/Nairobi"),
    ("New York", "America/New_York"), ("Novosibirsk", "Asia/Novosibirsk"), ("Omsk", "Asia/Omsk"),
    ("Perth", "Australia/Perth"), ("Philadelphia", "America/New_York"), ("Phoenix", "America/Phoenix"),
    ("Rangoon", "Asia/Yangon"), ("Regina", "America/Regina"), ("Rio de Janeiro", "America/Sao_Paulo"),
    ("Rome", "Europe/Rome"), ("Samara", "Europe/Samara"), ("San Francisco", "America/Los_Angeles"),
    ("Santiago", "America/Santiago"), ("Sao Paulo", "America/Sao_Paulo"), ("Sarajevo", "Europe/Sarajevo"),
    ("Seoul", "Asia/Seoul"), ("South Georgia", "Atlantic/South_Georgia"), ("St Johns", "America/St_Johns"),
    ("Sydney", "Australia/Sydney"), ("Taipei", "Asia/Taipei"), ("Tbilisi", "Asia/Tbilisi"),
    ("Tehran", "Asia/Tehran"), ("Tijuana", "America/Tijuana"), ("Tokyo", "Asia/Tokyo"),
    ("Tongatapu", "Pacific/Tongatapu"), ("Ulaanbaatar", "Asia/Ulaanbaatar"), ("Universal", "Etc/UTC"),
    ("Vladivostok", "Asia/Vladivostok"), ("Washington, D.C.", "America/New_York"), ("Windhoek", "Africa/Windhoek"),
    ("Yakutsk", "Asia/Yakutsk"), ("Yekaterinburg", "Asia/Yekaterinburg"), ("Yerevan", "Asia/Yerevan"),
    ("Zhengzhou", "Asia/Shanghai"),
]
DEFAULT_ZONE = "Universal"


def footer(path):
    data = open(path, "rb").read()
    if data[:4] != b"TZif" or data[4:5] < b"2":
        sys.exit(f"{path}: not a TZif file of version 2 or later")
    text = data.rstrip(b"\n")
    return text[text.rindex(b"\n") + 1:].decode()


ABBR = r"(<[^>]+>|[A-Za-z]{3,})"
OFFSET = r"([+-]?\d{1,2}(?::\d{2}){0,2})"


def parse_offset(text):
    """POSIX offsets are west-positive hours[:minutes[:seconds]]; returns east-positive minutes."""
    sign = -1 if text.startswith("-") else 1
    parts = [int(p) for p in text.lstrip("+-").split(":")]
    while len(parts) < 3:
        parts.append(0)
    seconds = parts[0] * 3600 + parts[1] * 60 + parts[2]
    if seconds % 60:
        sys.exit(f"offset {text} is not a whole number of minutes")
    return -sign * seconds // 60


def parse_time(text):
    """Transition time of day (may be negative or past 24 h), in minutes."""
    if text is None:
        return 120
    sign = -1 if text.startswith("-") else 1
    parts = [int(p) for p in text.lstrip("+-").split(":")]
    while len(parts) < 3:
        parts.append(0)
    return sign * (parts[0] * 60 + parts[1])


def parse_date(text):
    m = re.fullmatch(r"M(\d+)\.(\d)\.(\d)", text)
    if m:
        return ("TzRuleKindMonthWeekDay", int(m[1]), int(m[2]), int(m[3]))
    m = re.fullmatch(r"J(\d+)", text)
    if m:
        return ("TzRuleKindJulian1", 0, 0, int(m[1]))
    m = re.fullmatch(r"(\d+)", text)
    if m:
        return ("TzRuleKindJulian0", 0, 0, int(m[1]))
    sys.exit(f"unsupported rule date {text}")


def parse_rule(tz):
    m = re.fullmatch(ABBR + OFFSET + r"(?:" + ABBR + OFFSET + r"?(?:,([^,/]+)(?:/([^,]+))?,([^,/]+)(?:/([^,]+))?)?)?", tz)
    if not m:
        sys.exit(f"unsupported TZ string {tz}")
    std_abbr, std_off, dst_abbr, dst_off, d1, t1, d2, t2 = m.groups()
    std_abbr = std_abbr.strip("<>")
    rule = {"std_abbr": std_abbr, "std": parse_offset(std_off), "dst_abbr": "", "dst": 0, "start": None, "end": None}
    if dst_abbr:
        rule["dst_abbr"] = dst_abbr.strip("<>")
        rule["dst"] = parse_offset(dst_off) if dst_off else rule["std"] + 60
        if not d1:
            sys.exit(f"{tz}: daylight saving without rules")
        rule["start"] = parse_date(d1) + (parse_time(t1),)
        rule["end"] = parse_date(d2) + (parse_time(t2),)
    return rule


def abbr_pattern(std, dst):
    """The abbreviation as a pattern and the letters that differ: CET/CEST -> CE%sT, "", "S"."""
    if not dst or std[0] in "+-" or dst[0] in "+-":
        # Numeric abbreviations ("+03", "-04") are shown whole.
        return "%s", std, dst
    p = 0
    while p < min(len(std), len(dst)) and std[p] == dst[p]:
        p += 1
    s = 0
    while s < min(len(std), len(dst)) - p and std[-1 - s] == dst[-1 - s]:
        s += 1
    prefix, suffix = std[:p], std[len(std) - s:] if s else ""
    core_std, core_dst = std[p:len(std) - s], dst[p:len(dst) - s]
    if "%" in prefix + suffix:
        sys.exit("abbreviation with a percent sign")
    return prefix + "%s" + suffix, core_std, core_dst


def c_str(s):
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    zoneinfo, out = sys.argv[1], sys.argv[2]
    if len(ZONES) != 113 or sorted(z[0] for z in ZONES) != [z[0] for z in ZONES]:
        sys.exit("the zone list must hold 113 names in sorted order")
    rows = []
    for name, iana in ZONES:
        tz = footer(f"{zoneinfo}/{iana}")
        r = parse_rule(tz)
        pattern, std_letters, dst_letters = abbr_pattern(r["std_abbr"], r["dst_abbr"])
        if name == DEFAULT_ZONE:
            pattern, std_letters = "%s", "UTC"

        def rule_c(x):
            if x is None:
                return "{TzRuleKindNone, 0, 0, 0, 0}"
            return "{%s, %d, %d, %d, %d}" % x

        rows.append("    {%s, %s, %s, %s, %d, %d, %s, %s}, // %s %s" % (
            c_str(name), c_str(pattern), c_str(std_letters), c_str(dst_letters), r["std"], r["dst"],
            rule_c(r["start"]), rule_c(r["end"]), iana, tz))
    with open(out, "w") as f:
        f.write("// Generated by tools/gen_tz_table.py from the system's tzdata. Do not edit.\n")
        f.write('#include "tz_table.h"\n\n')
        f.write("const TzZoneRow tz_zone_rows[%d] = {\n" % len(rows))
        f.write("\n".join(rows) + "\n};\n")
        f.write("const size_t tz_zone_rows_count = %d;\n" % len(rows))
        f.write("const size_t tz_zone_default_index = %d;\n" % [z[0] for z in ZONES].index(DEFAULT_ZONE))


if __name__ == "__main__":
    main()
