"""Why ccexp stops: each exception stands for an exit code of its own (cli)."""


class Skip(Exception):
    """This machine cannot run the experiment; exit 77 with the reason."""


class RunFailed(Exception):
    pass


class Interrupted(Exception):
    pass
