"""Why ccexp stops: each exception stands for an exit code of its own (cli)."""


class Skip(Exception):
    """This machine cannot run the experiment; exit 77 with the reason."""


class RunFailed(Exception):
    """A run or a report that could not be made; exit 1."""


class Interrupted(Exception):
    """A stop signal (cli.STOP_SIGNALS) came; exit 130 once the lab is cleaned up."""
