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
    # the licence verdict: part of the engine, shared by the collection and Shop music
    ("collect/collector.cpp", "license/license.h", None),
    ("shopmusic/records.cpp", "license/license.h", None),
    ("license/credits.cpp", "config/version.h", None),
    ("license/license.cpp", "ui/ui_common.h", "a tier above it"),
    # the player: its engine below ui/, its window at the top
    ("player/player_ui.cpp", "ui/ui_common.h", None),
    ("player/player_ui.cpp", "player/player.h", None),
    ("shopmusic/shopmusic_ui.cpp", "player/player_ui.h", None),
    ("player/player.cpp", "ui/ui_post.h", "a tier above it"),
    ("player/player.cpp", "player/player_ui.h", "a tier above it"),
    ("player/player_ui.cpp", "app/collector_app.h", "host interface"),
    # identity and settings: on base/ alone, below everything else
    ("net/http.cpp", "config/version.h", None),
    ("ui/ui_common.cpp", "config/config_manager.h", None),
    ("shopmusic/shopmusic_ui.cpp", "config/config_manager.h", None),
    ("config/config_manager.cpp", "base/json_io.h", None),
    ("base/log.cpp", "config/version.h", "base/ is the ground floor"),
    ("config/version.cpp", "net/http.h", "config/ stands on base/ alone"),
    # app/ from below: nothing, with no exceptions
    ("ui/ui_common.cpp", "app/main_window.h", "a tier above it"),
    ("update/updater.cpp", "app/desktop_entry.h", "a tier above it"),
    ("collect/collector.cpp", "app/single_instance.h", "a tier above it"),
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
    ("service/server.cpp", "config/version.h", "a program of its own"),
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
    # Two folders of one tier that include each other keep the rule but make
    # a cycle, which the graph names.
    with tempfile.TemporaryDirectory() as tree:
        for name, text in {"net/a.h": '#include "collect/b.h"\n',
                           "collect/b.h": '#include "net/a.h"\n'}.items():
            os.makedirs(os.path.join(tree, os.path.dirname(name)), exist_ok=True)
            with open(os.path.join(tree, name), "w") as f:
                f.write(text)
        got = subprocess.run([sys.executable, TOOL, "--graph", tree], capture_output=True, text=True)
        if got.returncode != 1 or "cycle: collect -> net -> collect" not in got.stdout:
            failures += 1
            print(f"FAIL: the cycle was not named: {got.stdout.strip()}")
    # The tree of this repository keeps the rule, and its parts make no cycle.
    got = run(sys.argv[1])
    if got.returncode != 0:
        failures += 1
        print(f"FAIL: this tree: {got.stderr.strip()}")
    got = subprocess.run([sys.executable, TOOL, "--graph", sys.argv[1]], capture_output=True, text=True)
    if got.returncode != 0 or "no cycle" not in got.stdout:
        failures += 1
        print(f"FAIL: this tree has a cycle: {got.stdout.strip()}")
    print(f"{len(CASES) + 3 - failures} of {len(CASES) + 3} as expected")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
