"""Where the module is loaded from: the folder given, KESTROVA_LIBRARY_DIR,
the package's own folder, else the plain name through the system's search
path. Each case in an interpreter of its own, as the module loads once per
process."""

import os
import pathlib
import shutil
import subprocess
import sys

import pytest

import kestrova

LIBRARY_DIR = pathlib.Path(os.environ["KESTROVA_LIBRARY_DIR"])
PACKAGE = pathlib.Path(kestrova.__file__).parent
SHOW = "import kestrova\npath = kestrova.load({})\nwith kestrova.Decoder(64, 64):\n    print(path)\n"


def load_in_child(tmp_path, env, argument="", package=PACKAGE):
    env = {k: v for k, v in os.environ.items() if k not in ("KESTROVA_LIBRARY_DIR", "LD_LIBRARY_PATH")} | env
    env["PYTHONPATH"] = str(package.parent)
    result = subprocess.run(
        [sys.executable, "-c", SHOW.format(argument)], env=env, capture_output=True, text=True, cwd=tmp_path
    )
    return result.returncode, result.stdout.strip(), result.stderr


def copy_package_with_module(tmp_path):
    # A package folder with the module (and what it loads) inside it, as a
    # bundle would ship it.
    package = tmp_path / "site" / "kestrova"
    shutil.copytree(PACKAGE, package, ignore=shutil.ignore_patterns("__pycache__"))
    for library in LIBRARY_DIR.glob("lib*.so*"):
        shutil.copy2(library, package)
    return package


def test_the_environment_names_the_folder(tmp_path):
    status, out, err = load_in_child(tmp_path, {"KESTROVA_LIBRARY_DIR": str(LIBRARY_DIR)})
    assert status == 0, err
    assert pathlib.Path(out).parent == LIBRARY_DIR.resolve()


def test_an_argument_names_the_folder(tmp_path):
    status, out, err = load_in_child(tmp_path, {}, f"{str(LIBRARY_DIR)!r}")
    assert status == 0, err
    assert pathlib.Path(out).parent == LIBRARY_DIR.resolve()


def test_a_folder_without_the_module_is_an_error(tmp_path):
    status, _, err = load_in_child(tmp_path, {"KESTROVA_LIBRARY_DIR": str(tmp_path)})
    assert status != 0 and "kestrova.errors.ModuleError" in err
    assert f"{tmp_path}: the folder of KESTROVA_LIBRARY_DIR holds no" in err


def test_the_module_beside_the_package(tmp_path):
    package = copy_package_with_module(tmp_path)
    status, out, err = load_in_child(tmp_path, {}, package=package)
    assert status == 0, err
    assert pathlib.Path(out).parent == package


def test_the_plain_name_through_the_search_path(tmp_path):
    status, out, err = load_in_child(tmp_path, {"LD_LIBRARY_PATH": str(LIBRARY_DIR)})
    assert status == 0, err
    assert out in ("libKestrova.so.1", "libKestrova.so")


@pytest.mark.skipif(sys.platform == "win32", reason="the search path is a Linux one here")
def test_nowhere_is_an_error_that_says_where_to_look(tmp_path):
    status, out, err = load_in_child(tmp_path, {})
    if status == 0:
        pytest.skip(f"the module is installed on this machine ({out})")
    assert "was not found" in err and "set KESTROVA_LIBRARY_DIR" in err
