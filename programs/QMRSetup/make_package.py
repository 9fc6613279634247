#!/usr/bin/python3
"""Makes the viewer package's folder, the one the setup program installs from:
make_package.py <tables.cpp> <built> <folder>. The install table is read from
the setup's own tables.cpp; each line of <built> is a row, a tab, and the
built file that stands for it. A row the build makes is copied; a row it does
not make (the outside toolkit's and run-time's libraries, the manifests) is
written as a small placeholder, since the setup only copies those. Then the
setup program as QMRSetup.exe, QMJ.cfg, the two pictures, the certificate
store's folder and the default pages."""
import os
import re
import shutil
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "NimbraUI_QM", "res"))
from make_location_images import write  # noqa: E402


def picture(path, w, h, top, bottom):
    """A band shading from one colour to another, top to bottom."""
    px = []
    for y in range(h):
        t = y / max(1, h - 1)
        c = tuple(int(a + (b - a) * t) for a, b in zip(top, bottom))
        px.append([c] * w)
    write(path, w, h, px)


def install_table(tables):
    with open(tables, encoding="utf-8") as f:
        text = f.read()
    body = re.search(r"kInstallTable = \{(.*?)\};", text, re.S)
    return re.findall(r'"([^"]+)"', body.group(1))


def main(tables, manifest, folder):
    built_rows = {}
    with open(manifest, encoding="utf-8") as f:
        for line in f:
            row, _, built = line.rstrip("\n").partition("\t")
            if row:
                built_rows[row.lower()] = (row, built)
    rows = [(row, built_rows.get(row.lower(), (row, ""))[1]) for row in install_table(tables)]
    rows.append(built_rows["qmrsetup.exe"])
    if os.path.isdir(folder):
        shutil.rmtree(folder)
    os.makedirs(folder)
    for row, built in rows:
        if row.lower().endswith(".dll"):
            name = "lib" + row[:-4] + ".so"
        else:
            name = row
        target = os.path.join(folder, name)
        if built:
            shutil.copyfile(built, target)
        elif row.lower().endswith(".bmp"):
            continue  # drawn below
        else:
            with open(target, "w", encoding="ascii") as out:
                out.write("placeholder for " + row + "\n")
        if row == "QMRSetup.exe":
            os.chmod(target, 0o755)
    picture(os.path.join(folder, "topimg.bmp"), 226, 44, (0x20, 0x40, 0x90), (0x90, 0xB0, 0xE0))
    picture(os.path.join(folder, "banner.bmp"), 300, 40, (0x30, 0x60, 0xC0), (0xA0, 0xC0, 0xF0))
    with open(os.path.join(folder, "QMJ.cfg"), "w", encoding="ascii") as out:
        out.write("LogLevel 0\n")
    os.makedirs(os.path.join(folder, "CertStorage"))
    os.makedirs(os.path.join(folder, "default"))
    with open(os.path.join(folder, "default", "index.html"), "w", encoding="ascii") as out:
        out.write("<html><body></body></html>\n")
    print("The setup package is in " + folder)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], sys.argv[3])
