"""Checks a debug archive with Python's own zipfile reader.

usage: check_archive.py ARCHIVE EXPECTED_JSON
EXPECTED_JSON: {"entries": [[name, base64 content], ...], "forbidden": text}
Prints every difference and exits 1 when there is one.
"""
import base64
import json
import sys
import zipfile


def main():
    archive, expected_file = sys.argv[1], sys.argv[2]
    with open(expected_file, encoding="utf-8") as f:
        expected = json.load(f)
    problems = []
    with zipfile.ZipFile(archive) as z:
        if z.testzip() is not None:
            problems.append("testzip: bad entry " + z.testzip())
        if z.comment:
            problems.append("archive comment present")
        infos = z.infolist()
        names = [i.filename for i in infos]
        wanted = [e[0] for e in expected["entries"]]
        if names != wanted:
            problems.append("names %r != %r" % (names, wanted))
        forbidden = expected["forbidden"].encode("utf-8")
        for info, (name, content) in zip(infos, expected["entries"]):
            data = z.read(info)
            if data != base64.b64decode(content):
                problems.append("%s: content differs (%d bytes)" % (name, len(data)))
            if forbidden and forbidden in data:
                problems.append("%s: holds the token" % name)
            if info.date_time != (1980, 1, 1, 0, 0, 0):
                problems.append("%s: date_time %r" % (name, info.date_time))
            if info.create_system != 3:
                problems.append("%s: create_system %d" % (name, info.create_system))
            if info.external_attr >> 16 != 0o100644:
                problems.append("%s: mode %o" % (name, info.external_attr >> 16))
            if info.compress_type != zipfile.ZIP_DEFLATED:
                problems.append("%s: compress_type %d" % (name, info.compress_type))
            if info.extra:
                problems.append("%s: extra field %r (ZIP64?)" % (name, info.extra))
            if info.comment:
                problems.append("%s: entry comment" % name)
            if info.flag_bits & 0x1:
                problems.append("%s: encrypted" % name)
            if not name.isascii() and not info.flag_bits & 0x800:
                problems.append("%s: UTF-8 flag missing" % name)
            if name.endswith("/"):
                problems.append("%s: folder entry" % name)
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
