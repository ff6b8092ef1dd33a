"""Writes the deep and huge seeds of the panel-body fuzz targets (kept out of the repository for size).

make_seeds.py FIXTURE OUT: FIXTURE is a valid version 1 subscription; OUT gets two folders per target,
<name>/ (small seeds, within the fuzzing run's length limit) and <name>-large/ (run once each).
"""

import json
import os
import sys


# Entries of the wide seeds (about a megabyte each): big enough to matter, quick under the sanitizers.
HUGE = 80_000


def nested_lists(depth):
    return "[" * depth + "]" * depth


def nested_objects(depth):
    return '{"a":' * depth + "null" + "}" * depth


def with_member(document, name, raw):
    """The document's JSON text with one more member whose value is the raw text given."""
    text = json.dumps(document, separators=(",", ":"))
    return text[:-1] + ',"%s":%s}' % (name, raw)


def write(folder, name, text):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "w", encoding="utf-8") as f:
        f.write(text)


def main():
    fixture, out = sys.argv[1], sys.argv[2]
    with open(fixture, encoding="utf-8") as f:
        v1 = json.load(f)
    activation = {"subscription_url": "https://panel.kiv.test/subs/k7f3a9d2e41b8c60/config.json", "name": "A"}

    sub = os.path.join(out, "subscription_body")
    write(sub, "deep-129.json", with_member(v1, "_nested", nested_lists(128)))
    write(sub, "deep-128.json", with_member(v1, "_nested", nested_lists(127)))
    write(sub, "deep-objects.json", with_member(v1, "_nested", nested_objects(5000)))
    write(sub + "-large", "deep-100k.json", with_member(v1, "_nested", nested_lists(100_000)))
    write(sub + "-large", "deep-1m.json", with_member(v1, "_nested", nested_lists(1_000_000)))
    write(sub + "-large", "huge.json",
          with_member(v1, "_padding", json.dumps(["entry-%d" % i for i in range(HUGE)])))

    act = os.path.join(out, "activation_body")
    write(act, "deep.json", with_member(activation, "extra", nested_lists(20_000)))
    write(act + "-large", "deep-1m.json", with_member(activation, "extra", nested_objects(400_000)))
    write(act + "-large", "huge.json",
          with_member(activation, "extra", json.dumps({"list": list(range(HUGE)), **{"k%d" % i: i for i in range(2000)}})))

    settings = {"settings": {"bypass_domains": ["example.com"], "ai_bypass": True}, "updated_at": "2026-12-15T09:00:00Z"}
    st = os.path.join(out, "settings_body")
    write(st, "deep.json", '{"settings":{"bypass_domains":["a.example",%s]},"updated_at":null}' % nested_lists(20_000))
    write(st + "-large", "deep-1m.json",
          '{"settings":{"bypass_domains":["a.example",%s]},"updated_at":null}' % nested_lists(1_000_000))
    settings["settings"]["bypass_domains"] = ["d%d.example" % i for i in range(HUGE)]
    write(st + "-large", "huge.json", json.dumps(settings))


if __name__ == "__main__":
    main()
