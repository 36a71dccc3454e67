#!/usr/bin/env python3
"""scripts/check-layers on small source trees written for each case: it passes a clean tree and
fails, naming the include, on a cycle, a backward include, a folder no layer builds and an
allow-list that no longer matches."""

import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "scripts",
                      "check-layers")

# The shape of the project's own src/CMakeLists.txt: one platform library from one of two
# folders plus a shared one added by a glob, libraries above it, a program at the end.
LAYERS = """\
vrx_layer(NAME vrx_core     DIR ${CMAKE_CURRENT_SOURCE_DIR}/core)
if(WIN32)
  vrx_layer(NAME vrx_platform DIR ${CMAKE_CURRENT_SOURCE_DIR}/platform/win32 DEPS ws2_32)
else()
  vrx_layer(NAME vrx_platform DIR ${CMAKE_CURRENT_SOURCE_DIR}/platform/posix DEPS Threads::Threads)
endif()
# What every platform shares.
file(GLOB common CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/platform/common/*.cpp)
target_sources(vrx_platform PRIVATE ${common})
vrx_layer(NAME vrx_upgrade  DIR ${CMAKE_CURRENT_SOURCE_DIR}/upgrade
          DEPS vrx_core vrx_platform)
vrx_layer(NAME vrx_app      DIR ${CMAKE_CURRENT_SOURCE_DIR}/app      DEPS vrx_core)
vrx_layer(NAME vrx_app_cli  DIR ${CMAKE_CURRENT_SOURCE_DIR}/app/cli  DEPS vrx_app vrx_upgrade)
add_executable(vrx-tool WIN32 app/main/main.cpp)
"""

# A tree that keeps every rule: each case adds to it or replaces files of it.
CLEAN = {
    "core/records.h": "#pragma once\n#include <cstdint>\n",
    "platform/net.h": '#pragma once\n#include "core/records.h"\n',
    "platform/common/native.h": '#pragma once\n#include "platform/net.h"\n',
    "platform/posix/net.cpp": '#include "platform/net.h"\n#include "platform/common/native.h"\n',
    "platform/win32/net.cpp": '#include "platform/net.h"\n#include "platform/common/native.h"\n',
    "upgrade/steps.h": '#pragma once\n#include "platform/net.h"\n',
    "upgrade/steps.cpp": '#include "upgrade/steps.h"\n#include "upgrade/server.h"\n',
    "upgrade/server.h": '#pragma once\n#include "core/records.h"\n',
    "app/image.h": '#pragma once\n#include "core/records.h"\n',
    "app/cli/run.cpp": '#include "app/image.h"\n#include "upgrade/steps.h"\n#include "plan.h"\n',
    "app/cli/plan.h": "#pragma once\n",
    "app/main/main.cpp": '#include "app/cli/plan.h"\n#include <cstdio>\n#include "missing/x.h"\n',
}

CYCLE_OF_THREE = {
    # steps.cpp -> server.h -> queue.h, queue.cpp -> steps.h: a cycle of units, not of files.
    "upgrade/server.h": '#pragma once\n#include "upgrade/queue.h"\n',
    "upgrade/queue.h": "#pragma once\n",
    "upgrade/queue.cpp": '#include "upgrade/queue.h"\n\n#include "upgrade/steps.h"\n',
}
ALLOW_THREE = "# the known one\nupgrade/steps upgrade/queue  upgrade/server # comment\n"


class CheckLayers(unittest.TestCase):
    def run_check(self, changes, allow=None, layers=LAYERS):
        with tempfile.TemporaryDirectory() as root:
            src = os.path.join(root, "src")
            files = dict(CLEAN, **changes)
            files["CMakeLists.txt"] = layers
            for path, text in files.items():
                if text is None:
                    continue
                os.makedirs(os.path.dirname(os.path.join(src, path)), exist_ok=True)
                with open(os.path.join(src, path), "w", encoding="utf-8") as f:
                    f.write(text)
            allow_file = os.path.join(root, "allowed.txt")
            if allow is not None:
                with open(allow_file, "w", encoding="utf-8") as f:
                    f.write(allow)
            done = subprocess.run([sys.executable, SCRIPT, "--src", src, "--allow", allow_file],
                                  capture_output=True, text=True, timeout=60, check=False)
            return done.returncode, done.stdout.replace(src + "/", "") + done.stderr

    def test_cases(self):
        cases = [
            # name, changes to the clean tree, allow-list, exit code, lines the output holds
            ("clean tree", {}, None, 0,
             ["12 files in 6 layers: no include cycle"]),
            ("two units through header and source",
             {"upgrade/server.cpp": '#include "upgrade/server.h"\n#include "upgrade/steps.h"\n'},
             None, 1,
             ["include cycle among 2 units (upgrade/server, upgrade/steps): "
              "upgrade/server -> upgrade/steps -> upgrade/server",
              '    src/upgrade/server.cpp:2: #include "upgrade/steps.h"',
              '    src/upgrade/steps.cpp:2: #include "upgrade/server.h"']),
            ("three units, shortest chain printed", CYCLE_OF_THREE, None, 1,
             ["include cycle among 3 units (upgrade/queue, upgrade/server, upgrade/steps): "
              "upgrade/queue -> upgrade/steps -> upgrade/server -> upgrade/queue",
              '    src/upgrade/queue.cpp:3: #include "upgrade/steps.h"',
              '    src/upgrade/steps.cpp:2: #include "upgrade/server.h"',
              '    src/upgrade/server.h:2: #include "upgrade/queue.h"']),
            ("include found beside the file closes a cycle",
             {"app/cli/plan.h": '#pragma once\n#include "run.h"\n',
              "app/cli/run.h": '#pragma once\n#include "plan.h"\n'}, None, 1,
             ["include cycle among 2 units (app/cli/plan, app/cli/run)"]),
            ("lower layer includes a later one",
             {"core/records.h": '#pragma once\n\n#include "upgrade/server.h"\n'}, None, 1,
             ['src/core/records.h:3: #include "upgrade/server.h": core/ includes upgrade/, '
              "a later layer",
              "layer order of src/CMakeLists.txt: core < platform/win32+platform/posix+"
              "platform/common < upgrade < app < app/cli < app/main"]),
            ("folder includes its later subfolder",
             {"app/image.h": '#pragma once\n#include "app/cli/plan.h"\n'}, None, 1,
             ['src/app/image.h:2: #include "app/cli/plan.h": app/ includes app/cli/, '
              "a later layer"]),
            ("interface folder of the platform includes the engine",
             {"platform/net.h": '#pragma once\n#include "upgrade/server.h"\n'}, None, 1,
             ['src/platform/net.h:2: #include "upgrade/server.h": platform/ includes upgrade/']),
            ("library includes the program",
             {"app/cli/plan.h": '#pragma once\n#include "app/main/flags.h"\n',
              "app/main/flags.h": "#pragma once\n"}, None, 1,
             ['src/app/cli/plan.h:2: #include "app/main/flags.h": app/cli/ includes app/main/']),
            ("folder that no layer builds",
             {"tools/extra.cpp": '#include "core/records.h"\n'}, None, 1,
             ["src/tools/extra.cpp: its folder tools/ is in no layer that src/CMakeLists.txt "
              "builds"]),
            ("allowed cycle passes", CYCLE_OF_THREE, ALLOW_THREE, 0,
             ["include cycle allowed by allowed.txt: upgrade/queue upgrade/server upgrade/steps",
              "no include cycle but those allowed.txt allows"]),
            ("allowed cycle that grew",
             dict(CYCLE_OF_THREE, **{
                 "upgrade/extra.h": '#pragma once\n#include "upgrade/steps.h"\n',
                 "upgrade/steps.h": '#pragma once\n#include "upgrade/extra.h"\n'}),
             ALLOW_THREE, 1,
             ["include cycle among 4 units (upgrade/extra, upgrade/queue, upgrade/server, "
              "upgrade/steps)",
              "allowed.txt allows an include cycle that is no longer there; delete its entry: "
              "upgrade/queue upgrade/server upgrade/steps"]),
            ("allowed cycle that is gone", {}, ALLOW_THREE, 1,
             ["allowed.txt allows an include cycle that is no longer there; delete its entry: "
              "upgrade/queue upgrade/server upgrade/steps"]),
        ]
        for name, changes, allow, code, lines in cases:
            with self.subTest(name):
                got_code, output = self.run_check(changes, allow)
                self.assertEqual(got_code, code, output)
                shown = output.splitlines()
                for line in lines:
                    self.assertTrue(any(line in shown_line for shown_line in shown),
                                    f"missing {line!r} in:\n{output}")
                if code == 0:
                    self.assertNotIn("FAILED", output)
                else:
                    self.assertIn("FAILED", output)

    def test_tree_without_layers_is_refused(self):
        code, output = self.run_check({}, layers="project(x)\n")
        self.assertEqual(code, 2, output)
        self.assertIn("builds no library or program from a folder", output)


if __name__ == "__main__":
    unittest.main(verbosity=2)
