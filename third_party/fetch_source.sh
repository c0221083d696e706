#!/usr/bin/env bash
# Fetches and unpacks a Debian source package of a given suite into a cache, once per version.
#
#   fetch_source.sh PACKAGE VERSION_PREFIX SUITE CACHE_DIR [PATCH]
#
# The apt source entries are derived from the machine's own (/etc/apt/sources.list.d/*.sources and
# /etc/apt/sources.list): same URIs and keys, type deb-src, the given suite. apt runs on a private
# state directory, so the machine's own package lists are left as they are. The unpacked tree
# (Debian's patches applied) is CACHE_DIR/PACKAGE-VERSION; with PATCH, a patched copy beside it
# named after the patch's digest. Prints the tree to use on standard output.
set -euo pipefail

pkg=$1 prefix=$2 suite=$3 cache=$4 patch=${5:-}
mkdir -p "$cache"
cache=$(cd "$cache" && pwd)
# One fetch at a time per cache: build folders may be configured in parallel.
exec 9>"$cache/.lock"
flock 9

say() { echo "third_party: $*" >&2; }

find_tree() {
    local d
    for d in "$cache/$pkg-$prefix"*; do
        [[ "$d" == *+tazu-* ]] && continue
        [ -f "$d/.tazu-unpacked" ] && { echo "$d"; return 0; }
    done
    return 1
}

fetch() {
    local work apt
    work=$(mktemp -d "$cache/.fetch-$pkg.XXXXXX")
    trap 'rm -rf "$work"' RETURN
    apt=$work/apt
    mkdir -p "$apt/parts" "$apt/lists/partial" "$apt/cache/archives/partial"
    python3 - "$suite" > "$apt/parts/tazu-src.sources" <<'EOF'
import glob, sys
suite = sys.argv[1]
entries = []
def add(uris, components, signed_by):
    for uri in uris:
        key = (uri, components)
        if key not in [e[:2] for e in entries]:
            entries.append((uri, components, signed_by))
for path in sorted(glob.glob("/etc/apt/sources.list.d/*.sources")):
    for stanza in open(path).read().split("\n\n"):
        fields = {}
        for line in stanza.splitlines():
            if line.startswith("#") or ":" not in line or line[:1].isspace():
                continue
            k, v = line.split(":", 1)
            fields[k.strip().lower()] = v.strip()
        if fields.get("enabled", "yes").lower() == "no" or "uris" not in fields:
            continue
        suites = fields.get("suites", "").split()
        # The main archive only: security and update suites live under other names.
        if not any("-" not in s for s in suites):
            continue
        add(fields["uris"].split(), fields.get("components", "main"), fields.get("signed-by", ""))
try:
    for line in open("/etc/apt/sources.list"):
        words = line.split("#", 1)[0].split()
        if len(words) < 4 or words[0] != "deb":
            continue
        signed_by = ""
        if words[1].startswith("["):
            opts = []
            while words and not words[1].endswith("]"):
                opts.append(words.pop(1))
            opts.append(words.pop(1))
            for o in " ".join(opts).strip("[]").split():
                if o.startswith("signed-by="):
                    signed_by = o.split("=", 1)[1]
        if "-" in words[2]:
            continue
        add([words[1]], " ".join(words[3:]), signed_by)
except FileNotFoundError:
    pass
if not entries:
    sys.exit("no apt source entry to derive a deb-src entry from")
for uri, components, signed_by in entries:
    print("Types: deb-src")
    print("URIs: " + uri)
    print("Suites: " + suite)
    print("Components: " + components)
    if signed_by:
        print("Signed-By: " + signed_by)
    print()
EOF
    local opts=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$apt/parts"
                -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt/cache"
                -o "APT::Sandbox::User=$(id -un)" -qq)
    say "fetching the $suite source package of $pkg"
    apt-get "${opts[@]}" update >&2
    (cd "$work" && apt-get "${opts[@]}" source --download-only "$pkg" >&2)
    local dsc version
    dsc=$(ls "$work"/"${pkg}"_*.dsc)
    version=$(sed -n 's/^Version: //p' "$dsc")
    local upstream=${version#*:}
    if [[ "$upstream" != "$prefix"* ]]; then
        say "$suite has $pkg $version, not $prefix*"
        return 1
    fi
    # Named without the epoch, so that the tree is found by its upstream version.
    local dest="$cache/$pkg-$upstream"
    rm -rf "$dest"
    # apt checked the files against the signed index; dpkg-source's own signature check of the
    # .dsc needs the maintainers' keys, which a build machine has no use for.
    if ! dpkg-source -x "$dsc" "$dest" > "$work/unpack.log" 2>&1; then
        cat "$work/unpack.log" >&2
        return 1
    fi
    rm -f "$cache/${pkg}"_*.orig.tar.*
    touch "$dest/.tazu-unpacked"
}

tree=$(find_tree) || { fetch; tree=$(find_tree); } || { say "no $pkg $prefix* source tree"; exit 1; }

if [ -n "$patch" ]; then
    digest=$(sha256sum "$patch" | cut -c1-12)
    patched="$tree+tazu-$digest"
    if [ ! -f "$patched/.tazu-patched" ]; then
        rm -rf "$patched" "$patched.tmp"
        cp -a "$tree" "$patched.tmp"
        patch -d "$patched.tmp" -p1 --forward --quiet < "$patch" >&2
        touch "$patched.tmp/.tazu-patched"
        mv "$patched.tmp" "$patched"
        # Trees of earlier versions of the patch are of no further use.
        for old in "$tree"+tazu-*; do [ "$old" != "$patched" ] && rm -rf "$old"; done
    fi
    tree=$patched
fi
echo "$tree"
