"""scripts/check-layers against small trees: each case is one fault it must name, or none."""
import importlib.machinery
import importlib.util
import os
import textwrap

import pytest

SCRIPT = os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "check-layers")
loader = importlib.machinery.SourceFileLoader("check_layers", SCRIPT)
spec = importlib.util.spec_from_loader("check_layers", loader)
check_layers = importlib.util.module_from_spec(spec)
loader.exec_module(check_layers)

# log <- rest <- core, as declared and drawn.
LAYERS = {
    "log": "",
    "rest": "kavory_plugin_log",
    "core": "kavory_plugin_rest kavory_plugin_log",
}
DRAWN = "layer_rest -> layer_log; layer_core -> layer_rest; layer_core -> layer_log;"
CLEAN = {
    "plugin/log/log.h": "#pragma once\n#include <cstdio>\n",
    "plugin/rest/client.h": '#include "plugin/log/log.h"\n#include "reply.h"\n',
    "plugin/rest/reply.h": "#pragma once\n",
    "plugin/core/entry.cpp": '#include "plugin/rest/client.h"\n#include "plugin/core/kavory_version.h"\n'
                             '#include "velto_websocket_proxy/proxy_protocol.h"\n',
}


def tree(tmp_path, files=None, layers=None, drawn=DRAWN):
    for name, below in (layers or LAYERS).items():
        cmake = tmp_path / "plugin" / name / "CMakeLists.txt"
        cmake.parent.mkdir(parents=True, exist_ok=True)
        cmake.write_text(textwrap.dedent(f"""\
            kavory_plugin_layer(kavory_plugin_{name} a.cpp)
            target_link_libraries(kavory_plugin_{name} PUBLIC
              {below} kavory_platform)
            """))
    for path, text in {**CLEAN, **(files or {})}.items():
        (tmp_path / path).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / path).write_text(text)
    (tmp_path / "doc").mkdir(exist_ok=True)
    (tmp_path / "doc" / "architecture.dot").write_text("digraph { " + drawn + " }\n")
    return str(tmp_path)


def test_a_tree_that_keeps_its_layers_passes(tmp_path):
    assert check_layers.check(tree(tmp_path)) == []


@pytest.mark.parametrize("files, layers, drawn, fault", [
    # an include upward, by the tree's path and by a path relative to the file
    ({"plugin/rest/up.cpp": '#include <string>\n#include "plugin/core/entry.h"\n'}, None, DRAWN,
     'plugin/rest/up.cpp:2: includes "plugin/core/entry.h", but kavory_plugin_rest does not declare kavory_plugin_core'),
    ({"plugin/core/entry.h": "#pragma once\n", "plugin/log/up.h": '#include "../core/entry.h"\n'}, None, DRAWN,
     'plugin/log/up.h:1: includes "../core/entry.h", but kavory_plugin_log does not declare kavory_plugin_core'),
    # a folder reached only through another: each folder declares what it includes itself
    ({"plugin/core/skip.cpp": '#include "plugin/log/log.h"\n'},
     {**LAYERS, "core": "kavory_plugin_rest"}, "layer_rest -> layer_log; layer_core -> layer_rest;",
     'plugin/core/skip.cpp:1: includes "plugin/log/log.h", but kavory_plugin_core does not declare kavory_plugin_log'),
    # a declaration upward closes a loop
    ({}, {**LAYERS, "log": "kavory_plugin_core"}, DRAWN + " layer_log -> layer_core;",
     "plugin/log/CMakeLists.txt: declarations loop: log -> core -> log"),
    ({}, {**LAYERS, "rest": "kavory_plugin_log kavory_plugin_nowhere"}, DRAWN + " layer_rest -> layer_nowhere;",
     "plugin/rest/CMakeLists.txt: declares kavory_plugin_nowhere, which no folder makes"),
    # the picture and the build disagree
    ({}, None, "layer_rest -> layer_log; layer_core -> layer_rest;",
     "doc/architecture.dot: no edge layer_core -> layer_log, which the build declares"),
    ({}, None, DRAWN + " layer_log -> layer_rest;",
     "doc/architecture.dot: edge layer_log -> layer_rest, which the build does not declare"),
])
def test_each_fault_is_named(tmp_path, files, layers, drawn, fault):
    assert fault in check_layers.check(tree(tmp_path, files, layers, drawn))
