#!/usr/bin/env python3
"""Generates the tables of services, start-up hooks, applications and shell commands from
lib/firmware_applications_u5/applications.json."""
import json
import re
import sys

IDENT = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")


def fail(msg):
    sys.exit(f"applications.json: {msg}")


def c_string(text):
    if not isinstance(text, str):
        fail(f"expected a text, got {text!r}")
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def ident(row, key):
    value = row.get(key)
    if not isinstance(value, str) or not IDENT.match(value):
        fail(f"{key} {value!r} is not a function name")
    return value


def stack(row):
    value = row.get("stack")
    if not isinstance(value, int) or value <= 0 or value % 4:
        fail(f"stack {value!r} of {row} must be a positive multiple of 4")
    return value


def main():
    source, out = sys.argv[1], sys.argv[2]
    with open(source) as f:
        manifest = json.load(f)
    lines = ["// Generated from applications.json by tools/gen_applications.py: do not edit.",
             "#include <zembrik.h>", ""]
    decls = []
    body = []

    def apps(table, key):
        rows = manifest.get(key, [])
        names = set()
        entries = []
        for row in rows:
            entry = ident(row, "entry")
            if row["name"] in names:
                fail(f"{key}: the name {row['name']!r} appears twice")
            names.add(row["name"])
            decls.append(f"int32_t {entry}(void* p);")
            flags = int(row.get("flags", 0))
            entries.append(f"    {{{entry}, {c_string(row['name'])}, {c_string(row['appid'])}, {stack(row)}, "
                           f"(ZembrikInternalApplicationFlag){flags}}},")
        emit(f"const ZembrikInternalApplication {table}[]", table, entries)

    def emit(declaration, table, entries):
        if entries:
            body.append(declaration + " = {")
            body.extend(entries)
            body.append("};")
            body.append(f"const size_t {table}_COUNT = {len(entries)};")
        else:
            # A table without rows still links: one unused placeholder row.
            body.append(declaration + " = {{}};")
            body.append(f"const size_t {table}_COUNT = 0;")
        body.append("")

    apps("ZEMBRIK_SERVICES", "services")
    hooks = []
    for row in manifest.get("on_system_start", []):
        callback = ident(row, "callback")
        decls.append(f"void {callback}(void);")
        hooks.append(f"    {{{callback}, {stack(row)}}},")
    emit("const ZembrikInternalOnStartHook ZEMBRIK_ON_SYSTEM_START[]", "ZEMBRIK_ON_SYSTEM_START", hooks)
    apps("ZEMBRIK_SYSTEM_APPS", "system_apps")
    apps("ZEMBRIK_APPS", "apps")
    apps("ZEMBRIK_SETTINGS_APPS", "settings_apps")
    describers = []
    for row in manifest.get("settings_apps", []):
        if "describe" in row:
            describe = ident(row, "describe")
            decls.append(f"void {describe}(SettingsAppDescriptor* descriptor);")
            describers.append(f"    {describe},")
        else:
            describers.append("    nullptr,")
    emit("const ZembrikSettingsDescribeCallback ZEMBRIK_SETTINGS_APPS_DESCRIBE[]", "ZEMBRIK_SETTINGS_APPS_DESCRIBE",
         describers)
    apps("ZEMBRIK_DEBUG_APPS", "debug_apps")
    commands = []
    for row in manifest.get("cli_commands", []):
        callback = ident(row, "callback")
        decls.append(f"void {callback}(PipeSide* pipe, VuxoString* args, void* context);")
        commands.append(f"    {{{callback}, {c_string(row['name'])}, {stack(row)}, {int(row.get('flags', 0))}u}},")
    emit("const ZembrikInternalCommandApplication ZEMBRIK_CLI_COMMANDS[]", "ZEMBRIK_CLI_COMMANDS", commands)
    emit("const ZembrikExternalApplication ZEMBRIK_EXTERNAL_APPS[]", "ZEMBRIK_EXTERNAL_APPS", [])
    body.append(f"const char ZEMBRIK_AUTORUN_APP_NAME[] = {c_string(manifest.get('autorun_app', ''))};")

    text = "\n".join(lines + ['extern "C" {'] + decls + [""] + body + ["}", ""])
    try:
        with open(out) as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    with open(out, "w") as f:
        f.write(text)


if __name__ == "__main__":
    main()
