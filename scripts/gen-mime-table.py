#!/usr/bin/env python3
"""Builds src/mime/rmime_conf.json from a mime.types file (Debian's
media-types package by default), with the project's own choices for a few
extensions applied on top. Usage: gen-mime-table.py [/etc/mime.types]"""
import json
import os
import sys

# Extensions whose type is fixed by this project whatever mime.types says.
# An extension listed under several types here is claimed by all of them;
# the lookup table then resolves the tie.
OVERRIDES = {
    ".html": ["text/html"], ".htm": ["text/html"],
    ".txt": ["text/plain"], ".h": ["text/plain"], ".c": ["text/x-c"],
    ".jpg": ["image/jpeg"], ".jpeg": ["image/jpeg"], ".png": ["image/png"],
    ".json": ["application/json"], ".js": ["application/javascript"],
    ".gz": ["application/x-compressed"], ".mp4": ["video/mp4"],
    ".mpg": ["audio/mpeg"], ".mpeg": ["video/mpeg"], ".ts": ["video/MP2T"],
    ".ogg": ["application/ogg", "audio/ogg"],
    ".pyc": ["applicaiton/x-bytecode.python"],
    ".ipa": ["application/octet-stream"], ".bin": ["application/octet-stream"],
    ".o": ["application/octet-stream"],
    ".apk": ["application/vnd.android.package-archive"],
    ".m3u8": ["application/vnd.apple.mpegurl"],
}
EXCLUDED = {".md"}


def main():
    src = sys.argv[1] if len(sys.argv) > 1 else "/etc/mime.types"
    types = {}
    with open(src, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].split()
            if len(line) < 2:
                continue
            mtype, exts = line[0], ["." + e.lower() for e in line[1:]]
            for e in exts:
                if e in OVERRIDES or e in EXCLUDED:
                    continue
                lst = types.setdefault(mtype, [])
                if e not in lst:
                    lst.append(e)
    for ext, owners in OVERRIDES.items():
        for mtype in owners:
            types.setdefault(mtype, []).append(ext)
    types = {t: e for t, e in types.items() if e}
    out = ["\n{"]
    items = sorted(types.items(), key=lambda kv: kv[0].encode())
    for i, (mtype, exts) in enumerate(items):
        inner = ",\n".join("\t\t" + json.dumps(e) for e in exts)
        out.append("\t" + json.dumps(mtype) + ": [\n" + inner + "\n\t]" +
                   ("," if i + 1 < len(items) else ""))
    out.append("}\n")
    dst = os.path.join(os.path.dirname(__file__), "..", "src", "mime", "rmime_conf.json")
    with open(dst, "w", encoding="utf-8") as f:
        f.write("\n".join(out))


if __name__ == "__main__":
    main()
