#!/usr/bin/env python3
"""tools/include-rule on small trees of its own: each case is one include line
in one file, and whether the rule lets it through.

    include_rule_test.py <source folder>
"""
import os
import subprocess
import sys
import tempfile

TOOL = os.path.join(sys.argv[1], "tools", "include-rule")

# A header whose opening comment makes it private, and one that is public.
HEADERS = {
    "collect/detail.h": "// Helpers of the engine.\n#pragma once\n",
    "update/temp_file.h": "// Temporary files. Private to update/.\n#pragma once\n",
    "update/updater.h": "// The updater.\n#pragma once\n",
    "shopmusic/shopmusic_ui_kit.h": "// Pieces of the window.\n#pragma once\n",
    "shopmusic/shopmusic.h": "// Tracks; the private part lives in detail.h.\n#pragma once\n",
    "shopmusic/wire.h": "// What client and service agree on.\n#pragma once\n",
}

# (file, included header, the words of the refusal or None when allowed)
CASES = [
    # tiers
    ("net/http.cpp", "base/text.h", None),
    ("collect/collector.cpp", "net/http.h", None),
    ("shopmusic/search.cpp", "collect/collector.h", None),
    ("ui/dialogs.cpp", "shopmusic/shopmusic.h", None),
    ("app/main_window.cpp", "shopmusic/shopmusic_ui.h", None),
    ("shopmusic/shopmusic_ui.cpp", "ui/ui_common.h", None),
    ("base/text.cpp", "net/http.h", "base/ is the ground floor"),
    ("net/http.cpp", "ui/ui_common.h", "a tier above it"),
    ("shopmusic/track.cpp", "shopmusic/shopmusic_ui.h", "a tier above it"),
    ("ui/ui_common.cpp", "shopmusic/shopmusic_ui.h", "a tier above it"),
    # app/ from below: the two published headers only
    ("net/http.cpp", "app/version.h", None),
    ("ui/ui_common.cpp", "app/config_manager.h", None),
    ("base/log.cpp", "app/version.h", "base/ is the ground floor"),
    ("ui/ui_common.cpp", "app/main_window.h", "only app/version.h and app/config_manager.h"),
    ("update/updater.cpp", "app/desktop_entry.h", "only app/version.h and app/config_manager.h"),
    ("shopmusic/shopmusic_ui.cpp", "app/config_manager.h", None),
    ("shopmusic/shopmusic_ui_texts.cpp", "app/collector_app.h", "host interface"),
    ("app/collector_app.h", "app/main_window.h", None),
    # private headers
    ("collect/manifest.cpp", "collect/detail.h", None),
    ("shopmusic/track.cpp", "collect/detail.h", "private to collect/"),
    ("update/updater.cpp", "update/temp_file.h", None),
    ("app/update_flow.cpp", "update/temp_file.h", "private to update/"),
    ("app/update_flow.cpp", "update/updater.h", None),
    ("app/main_window.cpp", "shopmusic/shopmusic_ui_kit.h", "private to shopmusic/"),
    ("shopmusic/shopmusic_ui_report.cpp", "shopmusic/shopmusic_ui_kit.h", None),
    # the service, a program of its own
    ("service/store.h", "base/time_stamp.h", None),
    ("service/rules.cpp", "shopmusic/wire.h", None),
    ("service/rules.cpp", "shopmusic/shopmusic.h", "a program of its own"),
    ("service/server.cpp", "app/version.h", "a program of its own"),
    ("shopmusic/pcserver.cpp", "service/rules.h", "never includes the service"),
    # no folder of the program; an include beside the file
    ("net/http.cpp", "tests/support/loopback.h", "no folder of the program"),
    ("app/main_window.cpp", "main_window_panes.h", None),
    ("collect/manifest.cpp", "../update/temp_file.h", "private to update/"),
]


def run(tree):
    return subprocess.run([sys.executable, TOOL, tree], capture_output=True, text=True)


def main():
    failures = 0
    for path, header, words in CASES:
        with tempfile.TemporaryDirectory() as tree:
            for name, text in HEADERS.items():
                os.makedirs(os.path.join(tree, os.path.dirname(name)), exist_ok=True)
                with open(os.path.join(tree, name), "w") as f:
                    f.write(text)
            os.makedirs(os.path.join(tree, os.path.dirname(path)), exist_ok=True)
            with open(os.path.join(tree, path), "a") as f:
                f.write(f'// one include\n#include <vector>\n  #  include "{header}"  // why\n')
            got = run(tree)
            case = f"{path} -> {header}"
            if words is None:
                if got.returncode != 0:
                    failures += 1
                    print(f"FAIL: {case} refused: {got.stderr.strip()}")
            elif got.returncode != 1:
                failures += 1
                print(f"FAIL: {case} let through (exit {got.returncode})")
            else:
                beside = "/" not in header or header.startswith("../")
                target = os.path.normpath(os.path.join(os.path.dirname(path), header)) if beside else header
                line = f'{path}:3: includes "{target}"'
                if line not in got.stderr or words not in got.stderr:
                    failures += 1
                    print(f"FAIL: {case}: wanted {line!r} and {words!r}, got: {got.stderr.strip()}")
    # The tree of this repository keeps the rule.
    got = run(sys.argv[1])
    if got.returncode != 0:
        failures += 1
        print(f"FAIL: this tree: {got.stderr.strip()}")
    print(f"{len(CASES) + 1 - failures} of {len(CASES) + 1} as expected")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
