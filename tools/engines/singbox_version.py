"""The sing-box version the stand-in claims, and so which minor's rules it applies."""

# KIV_STANDIN_SINGBOX_VERSION (environment or hooks file) picks the claimed version; 1.13.x selects
# the 1.13 rules, anything else the 1.12 ones.
VERSION = "1.12.24"
MINOR = 12


def use_version(hooks):
    global VERSION, MINOR
    VERSION = hooks.get("SINGBOX_VERSION", "").strip()[:64] or "1.12.24"
    MINOR = 13 if VERSION.startswith("1.13.") else 12
