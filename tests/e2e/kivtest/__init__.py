"""What the end-to-end runners share: starting and ending the local panel, the probe endpoint, the
guard stand-in and the client, the guard's filter table, and the panel's admin API.

    args = kivtest.parse_args(client_timeout=150)
    if not kivtest.is_root():
        return kivtest.skip("the guard stand-in's pipe is root-only; run this test as root")
    return kivtest.run(args, "settings", body)      # body(world) raises on a failed check

`World` is the context manager behind `run`: everything it started ends when the block ends,
also on a failure, Ctrl-C or SIGTERM. A runner that reads the client as a desktop would (a tray
host, a screen reader) runs its reading part in a session of its own:

    if args.inside_session:
        return kivtest.inside_session(read, args)       # read(args) raises on a failed check
    ...
    kivtest.run(args, "tray", lambda w: w.run_in_session(__file__))
"""
from .processes import SKIP, Interrupted, is_root, skip, stop, wait_for_file  # noqa: F401
from .guard import BLOCKING, FORWARDING, FilterWatch, filters_in_force, pid_alive  # noqa: F401
from .panel import PanelAdmin  # noqa: F401
from .client import run_client  # noqa: F401
from .session import INSIDE_SESSION, inside_session, run_in_session, session_missing, system_python  # noqa: F401
from .world import World, check, in_network_namespace, parse_args, run, shot_missing  # noqa: F401
