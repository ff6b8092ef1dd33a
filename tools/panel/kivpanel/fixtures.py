"""Subscription documents: fixture files by name, and per-account overrides."""

import copy
import json
import os

HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FIXTURES_DIR = os.path.join(HERE, "fixtures")
DEFAULT_ACCOUNTS = os.path.join(FIXTURES_DIR, "accounts.json")


def load_fixture(ref):
    """A document given as an object is used as is; a text names a file under fixtures/."""
    if ref is None:
        return None
    if isinstance(ref, dict):
        return copy.deepcopy(ref)
    if not isinstance(ref, str) or "/" in ref or "\\" in ref or ref.startswith("."):
        raise ValueError("a document is a JSON object or the name of a file in fixtures/")
    with open(os.path.join(FIXTURES_DIR, ref), "r", encoding="utf-8") as f:
        doc = json.load(f)
    if not isinstance(doc, dict):
        raise ValueError("fixture %s is not a JSON object" % ref)
    return doc


def apply_overrides(doc, overrides):
    if doc is None or not overrides:
        return doc
    for key, value in overrides.items():
        if value is None:
            doc.pop(key, None)
        else:
            doc[key] = copy.deepcopy(value)
    return doc
