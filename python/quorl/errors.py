"""The one exception type of the package."""


class QuorlError(Exception):
    """A Quorl call failed; the message is the library's own where it gave one."""
