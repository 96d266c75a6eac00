"""Finding and loading the module, binding its eight exports, and the
process-wide Initial/Cleanup with a count of the decoders open."""

import ctypes
import os
import sys
import threading

from . import _records
from .errors import ModuleError

if sys.platform == "win32":
    LIBRARY_NAMES = ("Kestrova.dll",)
    LOG_LIBRARY = "brantel.dll"
    AUDIO_LIBRARY = "Tonivale.dll"
    COMPANIONS = "Lumacorde.dll, Tonivale.dll"
else:
    LIBRARY_NAMES = ("libKestrova.so.1", "libKestrova.so")
    LOG_LIBRARY = "libbrantel.so"
    AUDIO_LIBRARY = "libTonivale.so"
    COMPANIONS = "libLumacorde.so, libTonivale.so"

ENVIRONMENT = "KESTROVA_LIBRARY_DIR"

_lock = threading.Lock()
_module = None  # the _Module once loaded
_users = 0  # decoders open: Initial with the first, Cleanup after the last


class _Module:
    """The loaded module with its exports declared as kestrova.h declares them."""

    def __init__(self, library, path, log_library=None):
        self.library = library
        self.log_library = log_library  # kept loaded as long as the module
        self.path = path
        i32 = ctypes.c_int32
        exports = {
            "Initial": (i32, []),
            "Create": (i32, [ctypes.POINTER(i32), ctypes.POINTER(i32)]),
            "Decode": (i32, [i32, ctypes.c_void_p, i32, ctypes.POINTER(_records.DecodeOutput)]),
            "ClearBuf": (i32, [i32]),
            "Release": (None, [i32]),
            "Cleanup": (None, []),
            "AudioEncReset": (i32, [i32]),
            "AudioEncEncode": (i32, [i32, i32, i32]),
        }
        for name, (result, arguments) in exports.items():
            try:
                function = getattr(library, name)
            except AttributeError:
                raise ModuleError(f"{path}: the module has no export {name}") from None
            function.restype = result
            function.argtypes = arguments
            setattr(self, name, function)


def _package_folders():
    # The package's own folder, then the one it lies in (a folder that ships
    # the module beside the package, as the Windows ZIPs do).
    here = os.path.dirname(os.path.abspath(__file__))
    return [here, os.path.dirname(here)]


def _in_folder(folder):
    for name in LIBRARY_NAMES:
        path = os.path.join(folder, name)
        if os.path.isfile(path):
            return path
    return None


def _open(path, plain=False):
    # CDLL: the exports are __cdecl on 32-bit Windows. ctypes releases the
    # GIL around every call of a CDLL function, so decoders on other threads
    # run while one decodes. By plain name on Windows the standard search
    # order (the program's folder, PATH) is used.
    if sys.platform == "win32" and plain:
        return ctypes.CDLL(path, winmode=0)
    return ctypes.CDLL(path)


def _from_folder(path):
    # The module imports the logging library by plain name: one that lies
    # beside it is loaded first, so that a folder such as a build tree's
    # lib/ works without LD_LIBRARY_PATH.
    log_path = os.path.join(os.path.dirname(path), LOG_LIBRARY)
    try:
        log_library = _open(log_path) if os.path.isfile(log_path) else None
        return _Module(_open(path), path, log_library)
    except OSError as e:
        raise ModuleError(f"{path}: the module could not be loaded: {e}") from e


def _load(directory):
    # The module's log lines (through libbrantel) go nowhere unless the
    # caller names a file, as with kestrova-decode.
    os.environ.setdefault("BRANTEL_LOG_FILE", os.devnull)
    if directory is None:
        directory = os.environ.get(ENVIRONMENT) or None
        named = "the folder of " + ENVIRONMENT
    else:
        named = "the folder given"
    if directory is not None:
        path = _in_folder(os.fspath(directory))
        if path is None:
            raise ModuleError(f"{os.fspath(directory)}: {named} holds no {' or '.join(LIBRARY_NAMES)}")
        return _from_folder(os.path.abspath(path))
    for folder in _package_folders():
        path = _in_folder(folder)
        if path is not None:
            return _from_folder(path)
    failures = []
    for name in LIBRARY_NAMES:
        try:
            return _Module(_open(name, plain=True), name)
        except OSError as e:
            failures.append(str(e))
    raise ModuleError(
        f"the module ({' or '.join(LIBRARY_NAMES)}) was not found: {'; '.join(failures)}; "
        f"set {ENVIRONMENT} to the folder that holds it"
    )


def load(directory=None):
    """Loads the module once per process and returns where it came from.

    `directory`, else the folder named by KESTROVA_LIBRARY_DIR, else the
    package's own folder and the one beside it, else the plain name through
    the system's search path. A later call with another folder than the one
    loaded from raises :class:`ModuleError`.
    """
    global _module
    with _lock:
        if _module is None:
            _module = _load(directory)
        elif directory is not None:
            wanted = _in_folder(os.fspath(directory))
            if wanted is None or os.path.abspath(wanted) != _module.path:
                raise ModuleError(f"the module is already loaded from {_module.path}")
        return _module.path


def module():
    load()
    return _module


def open_instance(width, height):
    """Initial (for the first decoder of the process) and Create: the handle."""
    global _users
    lib = module()
    with _lock:
        if _users == 0 and lib.Initial() != 0:
            raise ModuleError(f"the module could not load its companion libraries ({COMPANIONS})")
        _users += 1
        handle = ctypes.c_int32(-1)
        size = (ctypes.c_int32 * 2)(width, height)
        if lib.Create(ctypes.byref(handle), size) != 0:
            _close_locked(lib, None)
            raise ModuleError(f"the module could not open a decoder for {width}x{height}")
        return handle.value


def _close_locked(lib, handle):
    global _users
    if handle is not None:
        lib.Release(handle)
    _users -= 1
    if _users == 0:
        lib.Cleanup()


def close_instance(handle):
    """Release, and Cleanup after the last decoder of the process."""
    lib = _module
    with _lock:
        _close_locked(lib, handle)


def decoders_open():
    """The number of decoders open in this process."""
    return _users


def audio_format(coder, frame):
    """(sample rate, channels) that codec `coder` decodes to, by the audio
    library the module loaded (its TonivaleOutputFormat, read from the
    frame for AAC); None when that library does not say.

    The library is looked up among those already loaded, so the answer comes
    from the very copy that Initial found, and nothing new is loaded; call
    it only while a decoder is open.
    """
    if sys.platform == "win32":
        handle = ctypes.windll.kernel32.GetModuleHandleW(AUDIO_LIBRARY)
        if not handle:
            return None
        return _ask_format(ctypes.CDLL(AUDIO_LIBRARY, handle=handle), coder, frame)
    try:
        library = ctypes.CDLL(AUDIO_LIBRARY, mode=os.RTLD_NOLOAD | os.RTLD_NOW)
    except OSError:
        return None
    try:
        return _ask_format(library, coder, frame)
    finally:
        # Only drops the reference taken above: Cleanup still unloads it.
        import _ctypes

        _ctypes.dlclose(library._handle)


def _ask_format(library, coder, frame):
    function = getattr(library, "TonivaleOutputFormat", None)
    if function is None:
        return None
    i32 = ctypes.c_int32
    function.restype = i32
    function.argtypes = [i32, ctypes.c_char_p, i32, ctypes.POINTER(i32), ctypes.POINTER(i32)]
    rate, channels = i32(0), i32(0)
    if function(coder, bytes(frame), len(frame), ctypes.byref(rate), ctypes.byref(channels)) != 0:
        return None
    return rate.value, channels.value
