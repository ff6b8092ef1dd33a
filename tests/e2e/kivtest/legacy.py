"""The helpers under their earlier names and signatures (args first), for a runner that still
imports them from run_connect_e2e; new runners use World."""
from . import guard as _guard
from .client import run_client as _run_client
from .guard import BLOCKING, FORWARDING, FilterWatch, filters_in_force, pid_alive  # noqa: F401
from .panel import start_panel as _start_panel, start_probe as _start_probe
from .processes import SKIP, stop, wait_for_file  # noqa: F401


def start_panel(args, tmp, bind=None):
    return _start_panel(args.panel, args.dev_ca, tmp, bind)


def start_probe(args, tmp):
    return _start_probe(args.probe, args.dev_ca, tmp)


def install_guard(args, guard, guard_root, env, probe_port):
    _guard.install(guard, guard_root, args.dev_ca, args.probe_host, probe_port, env)


def run_client(args, scenario_name, env_extra, workdir, env_base, extra_args=()):
    _run_client(args.kivvpn, args.scenarios, scenario_name, env_extra, workdir, env_base, args.client_timeout,
                extra_args)
