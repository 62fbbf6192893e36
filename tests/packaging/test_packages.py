"""The release packages: each unpacks into an empty folder laid out like the host's folder, and
one velto_host session from it works against kavory_sim, so that a package missing a file fails.

    KAVORY_PACKAGE_DIR=dist KAVORY_WINE_RUN=cmake/toolchains/wine-run \
    KAVORY_WINE_PREFIX=build-win64/wine-prefix /usr/bin/python3 -m pytest -q tests/packaging

The Windows packages run under Wine (the 32-bit one needs Wine's 32-bit part, which
scripts/test-windows installs with KAVORY_WIN32=1).
"""

import json
import os
import re
import signal
import struct
import subprocess
import time
import zipfile

import pytest

from conftest import REPO, fixtures


def project_version():
    with open(os.path.join(REPO, "CMakeLists.txt")) as f:
        return re.search(r"project\(Kavory VERSION (\S+)", f.read()).group(1)


VERSION = project_version()
PACKAGES = {
    "linux-x86_64": f"Kavory-{VERSION}-linux-x86_64.tar.gz",
    "win64": f"Kavory-{VERSION}-win64.zip",
    "win32": f"Kavory-{VERSION}-win32.zip",
}
COMMON = ["README.txt", "Velto.ini.sample", "Log/", "Plugin/websocket_proxy/cert.pem"]
WINDOWS = COMMON + ["Plugin/Kavory.dll", "tools/velto_host.exe", "Plugin/websocket_proxy/velto_websocket_proxy.exe"]
FILES = {
    "linux-x86_64": COMMON + ["Plugin/Kavory.so", "tools/velto_host", "Plugin/websocket_proxy/velto_websocket_proxy"],
    "win64": WINDOWS,
    "win32": WINDOWS,
}
PE_MACHINE = {"win64": 0x8664, "win32": 0x14C}
# The names of the test hooks (environment variables, a velto_host command) that only the test
# builds hold: a shipped program that reads one would change its timings or behaviour for a user
# who happens to have it set.
TEST_HOOK_NAMES = [b"KAVORY_TEST_THROTTLER_HOLD_MS", b"VELTO_PROXY_TEST_", b"forget-transfer"]
PROGRAMS = ("Plugin/Kavory", "tools/velto_host", "Plugin/websocket_proxy/velto_websocket_proxy")
# Where the Windows builds of the proxy's libraries are made (scripts/build-windows-deps).
BUILD_FOLDERS = [os.path.join(os.environ.get("KAVORY_CACHE_DIR") or os.path.join(
    os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "kavory"), "windows-deps")]


def unpack(path, folder):
    if path.endswith(".zip"):
        with zipfile.ZipFile(path) as archive:
            archive.extractall(folder)
            # zip keeps no Unix modes unless the packer wrote them; programs must stay runnable.
            for info in archive.infolist():
                mode = info.external_attr >> 16
                if mode:
                    os.chmod(os.path.join(folder, info.filename), mode)
    else:
        # tar itself keeps every member inside the folder and restores the modes.
        subprocess.run(["tar", "-xzf", path, "-C", str(folder)], check=True)


def listed(folder):
    found = set()
    for top, dirs, files in os.walk(folder):
        relative = os.path.relpath(top, folder)
        for d in dirs:
            found.add(os.path.normpath(os.path.join(relative, d)) + "/")
        for f in files:
            found.add(os.path.normpath(os.path.join(relative, f)))
    return found


def pe_machine(path):
    with open(path, "rb") as f:
        data = f.read(4096)
    offset = struct.unpack_from("<I", data, 0x3C)[0]
    assert data[offset:offset + 4] == b"PE\0\0", f"{path} is not a PE file"
    return struct.unpack_from("<H", data, offset + 4)[0]


def configure(folder, sim, websocket):
    """Points the packaged plugin at the simulator. VeltoFix.ini wins over Velto.ini, which the
    user makes from the sample: here the sample itself."""
    os.rename(os.path.join(folder, "Velto.ini.sample"), os.path.join(folder, "Velto.ini"))
    with open(os.path.join(folder, "VeltoFix.ini"), "w") as f:
        f.write("\n".join([
            f"KavoryUseWebsocket = {1 if websocket else 0}",
            f"KavoryLiveUrl = {sim.live_url}",
            f"KavoryPaperUrl = {sim.paper_url}",
            f"KavoryDataUrl = {sim.data_url}",
            f"KavoryStreamUrl = {sim.url.replace('http', 'ws', 1)}",
        ]) + "\n")


SESSION = [fixtures.LOGIN_PAPER, "time", "asset AAPL", "status", "logout"]


def check_session(completed, websocket):
    results = {}
    for line in completed.stdout.splitlines():
        if line.startswith("{"):
            record = json.loads(line)
            results.setdefault(record["cmd"], record)
    assert completed.returncode == 0, completed.stdout + completed.stderr
    for command in ("login", "time", "asset", "status", "logout"):
        assert results[command]["ok"], results[command]
    assert results["asset"]["price"] > 0
    status = results["status"]["status"]
    assert status.startswith(f"version={VERSION} "), "the plugin reports the package's version"
    if websocket:
        # The stream's price carries its own time, so the line gives its age.
        assert re.search(r" stream=authenticated subscribed=AAPL prices=\[AAPL stream \d+s\]", status), status
    else:
        assert " stream=off " in status, status


def stop_proxies(folder):
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                exe = os.readlink(f"/proc/{entry}/exe")
            except OSError:
                continue
            if exe.startswith(str(folder)):
                os.kill(int(entry), signal.SIGKILL)


# Words that belong to one system's read-me only: a trader follows what the read-me says.
LINUX_ONLY = ["Linux", "Debian", "apt-get", ".tar.gz", "Kavory.so", "/etc/ssl", "/dev/shm", "pgrep", "pkill",
              "tools/velto_host", "Plugin/websocket_proxy", "read -rsp", "grep -q"]
WINDOWS_ONLY = ["Windows", ".exe", ".dll", ".zip", "win64", "win32", "PowerShell", "Command Prompt",
                "Task Manager", "findstr", "\\"]
SHELLS = ("Command Prompt:", "PowerShell:")


def shell_blocks(readme):
    """The commands under each "Command Prompt:" or "PowerShell:" label, up to the next blank line."""
    blocks, shell = [], None
    for line in readme.splitlines():
        if line.strip() in SHELLS:
            shell = line.strip()
            blocks.append((shell, []))
        elif not line.strip():
            shell = None
        elif shell:
            blocks[-1][1].append(line.strip())
    return blocks


def check_readme_speaks_of_its_system_only(readme, windows):
    lines = readme.splitlines()
    if windows:
        assert "\r\n" in readme and "\n" not in readme.replace("\r\n", ""), "Notepad needs CR LF"
    for word in LINUX_ONLY if windows else WINDOWS_ONLY:
        found = [line for line in lines if word in line]
        assert not found, f"{word!r} in the {'Windows' if windows else 'Linux'} read-me: {found}"
    if not windows:
        return
    blocks = shell_blocks(readme)
    shells = [shell for shell, _ in blocks]
    assert shells and shells.count("Command Prompt:") == shells.count("PowerShell:"), \
        "every command is given for Command Prompt and for PowerShell"
    for shell, commands in blocks:
        for command in commands:
            if shell == "PowerShell:":
                # PowerShell replaces $NAME inside double quotes by its own (empty) variable, and
                # runs no program of the current folder without .\ before it.
                assert not re.search(r'"[^"]*\$KAVORY_SECRET[^"]*"', command), command
                assert command.startswith((".\\", "$env:", "if ((.\\")), command
            else:
                # Command Prompt keeps single quotes as part of the words.
                assert "'login" not in command, command


@pytest.mark.parametrize("system", sorted(PACKAGES))
def test_package_holds_the_host_folder_layout(package_dir, tmp_path, system):
    path = os.path.join(package_dir, PACKAGES[system])
    assert os.path.isfile(path), f"{PACKAGES[system]} is missing in {package_dir}"
    unpack(path, tmp_path)
    found = listed(tmp_path)
    expected = FILES[system]
    assert sorted(set(expected) - found) == [], "files missing"
    for program in [p for p in expected if p.startswith(PROGRAMS)]:
        with open(tmp_path / program, "rb") as f:
            binary = f.read()
        named = [name.decode() for name in TEST_HOOK_NAMES if name in binary]
        assert named == [], f"{program} holds the test hooks {named}"
    for program in [p for p in expected if p.endswith((".exe", ".dll"))]:
        assert pe_machine(tmp_path / program) == PE_MACHINE[system], program
        # A folder of the build machine's, compiled in, is looked for on the user's machine: for
        # the TLS library's config and certificates, a folder any local user could create there.
        with open(tmp_path / program, "rb") as f:
            binary = f.read()
        for folder in BUILD_FOLDERS:
            assert folder.encode() not in binary, f"{program} names the build machine's {folder}"
    with open(tmp_path / "README.txt", newline="") as f:
        readme = f.read()
    assert f"Kavory {VERSION}" in readme and "cert.pem" in readme
    check_readme_speaks_of_its_system_only(readme, windows=system.startswith("win"))
    with open(tmp_path / "Velto.ini.sample") as f:
        sample = f.read()
    for key in ("KavoryPaidDataPlan", "KavoryLogLevel", "KavoryLogType", "KavoryUseWebsocket",
                "KavoryFractionalLotAmount"):
        assert key in sample, key


def test_linux_package_runs_a_session_with_its_own_proxy(package_dir, sim, tmp_path):
    unpack(os.path.join(package_dir, PACKAGES["linux-x86_64"]), tmp_path)
    configure(tmp_path, sim, websocket=True)
    env = dict(os.environ, **fixtures.KEY_ENVIRONMENT)
    try:
        completed = subprocess.run([str(tmp_path / "tools" / "velto_host"), "--dir", str(tmp_path), "--json", *SESSION],
                                   stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=180, env=env)
        check_session(completed, websocket=True)
        assert os.path.getsize(tmp_path / "Log" / "WebsocketProxy.log") > 0, "the packaged proxy ran"
    finally:
        time.sleep(0.1)
        stop_proxies(tmp_path)


def windows_proxies(folder):
    """The pids of the velto_websocket_proxy.exe processes that Wine runs from `folder`."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/cmdline", "rb") as f:
                    program = f.read().split(b"\0", 1)[0].decode(errors="replace")
                cwd = os.readlink(f"/proc/{entry}/cwd")
            except OSError:
                continue
            if program.lower().endswith("velto_websocket_proxy.exe") and cwd.startswith(str(folder)):
                found.append(int(entry))
    return found


@pytest.mark.parametrize("system", ["win64", "win32"])
def test_windows_package_runs_a_session_with_its_own_proxy_under_wine(package_dir, sim, tmp_path, system):
    for variable in ("KAVORY_WINE_RUN", "KAVORY_WINE_PREFIX"):
        if not os.environ.get(variable):
            pytest.fail(f"{variable} is not set")
    unpack(os.path.join(package_dir, PACKAGES[system]), tmp_path)
    configure(tmp_path, sim, websocket=True)
    env = dict(os.environ, **fixtures.KEY_ENVIRONMENT)
    windows_folder = "Z:" + str(tmp_path).replace("/", "\\")
    try:
        completed = subprocess.run(
            [os.environ["KAVORY_WINE_RUN"], os.environ["KAVORY_WINE_PREFIX"],
             str(tmp_path / "tools" / "velto_host.exe"), "--dir", windows_folder, "--json", *SESSION],
            stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=300, env=env)
        check_session(completed, websocket=True)
    finally:
        time.sleep(0.1)
        for pid in windows_proxies(tmp_path):
            os.kill(pid, signal.SIGKILL)
