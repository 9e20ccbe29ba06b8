"""The errors tessiv raises: every one is a tessiv.Error, with the system's own text."""


class Error(Exception):
    """A call on the instrument failed; str(error) says why, in the system's own words."""


class NotFound(Error):
    """No instrument answers where it was looked for, or no file has the name or id given."""


class Busy(Error):
    """The instrument is busy: it records or plays already, a file is in use, or it runs another application."""


class Refused(Error):
    """The instrument refused a command; the text is its own (for example "FILESYSTEM_CREATE : No space")."""


class ConnectionLost(Error):
    """The connection to the instrument was lost."""


class Cancelled(Error):
    """A transfer or wait ended early because the progress callback returned False.

    Ctrl-C cancels too, but raises KeyboardInterrupt, as everywhere in Python.
    """
