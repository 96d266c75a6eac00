"""The exceptions of the kestrova package."""


class KestrovaError(Exception):
    """Everything that goes wrong in kestrova: the base of the others."""


class ModuleError(KestrovaError):
    """The module could not be loaded, initialised or asked for a decoder."""


class PacketError(KestrovaError, ValueError):
    """A packet that the module refuses: nothing of it was decoded."""


class StreamFileError(KestrovaError):
    """A stream file that cannot be read or decoded; `path` names it."""

    def __init__(self, message, path=None):
        super().__init__(message)
        self.path = path


class DamageError(StreamFileError):
    """A damaged stretch or a refused packet in a stream file.

    `damage` is the :class:`kestrova.Damage` record. Reading goes on after the
    stretch: the next ``next()`` on the stream (or another ``for`` loop over
    it) yields the pictures of the intact packets that follow.
    """

    def __init__(self, message, path, damage):
        super().__init__(message, path)
        self.damage = damage


class DamageWarning(UserWarning):
    """The warning that ``open(..., damage="warn")`` gives for damage."""
