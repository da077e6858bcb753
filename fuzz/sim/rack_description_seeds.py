#!/usr/bin/env python3
"""Seeds for sim_rack_description_fuzz: one small valid rack description, and that
description with one field wrong each (a value of the wrong type or out of range, a
required field left out, an unknown field added), so that the fuzzer starts inside the
rack reader's checks rather than in the JSON parser. Usage: rack_description_seeds.py DIR
(writes DIR/valid.json and DIR/wrong-*.json; the files are inputs for libFuzzer's
-merge=1, which keeps those that add coverage)."""
import copy
import json
import os
import sys

BASE = {
    "comment": "seed",
    "self": {"enclosure": "0x0020", "busAddress": "0xB4"},
    "enclosures": [
        {
            "role": "server", "address": "0x0020", "typeCode": "0x0002", "group": 4,
            "name": "BLENC-01", "revision": "1.25", "links": ["0x0030", "0x0040"],
            "attributes": {"2": "RACK-1", "3": "Enclosure 1", "4": "host-1", "5": "Row 4",
                           "6": "on"},
            "bays": 8, "blades": [{"bay": 1}, {"bay": 3}], "fusesBlown": [2],
            "networkLinks": {"A": True, "B": False},
            "units": [
                {"index": 147, "text5": ["RK-R21", "SRX44"], "chassis": [1, 8, 3],
                 "text7": ["Blade", "Server RB", "RB20", "", "SRX44"]},
                {"index": 2, "fru": ["", "Backplane", "SB01", "RK-R01", "", "0x4131",
                                     "0x05b03b07"]},
            ],
        },
        {
            "role": "power", "address": "0x0030", "typeCode": "0x0003", "group": 4,
            "name": "PWR-A", "revision": "2.05", "links": ["0x0020"],
            "attributes": {"3": "Power A", "6": "off"}, "bays": 6,
            "powerStatus": {"byte15": 1, "byte16": 0},
            "units": [{"index": 11, "fru": ["", "Module", "PMA1", "RK-R01", "PM-A", "0x4131",
                                            "0x05b03b07"]}],
            "supplies": [
                {"bay": 1, "present": True, "valueA": 207900, "valueB": 12010,
                 "factor": 1500, "levelA": {"value": 41, "degraded": 50, "failed": 60},
                 "levelB": {"value": 31, "degraded": 45, "failed": 55}, "revision": "1.07",
                 "text7": ["Supply", "PS 3000W", "PS3000", "", "PSA1"]},
            ],
        },
        {"role": "other", "address": "0x0040", "typeCode": "0x0009", "group": 4,
         "name": "OTHER", "revision": "0.01"},
    ],
    "faults": {
        "latencyMs": 0, "failureRate": 0.0, "seed": 7, "failStatus": 5,
        "failReads": [{"kind": 2, "index": 0, "address": 32, "status": 5, "skip": 1,
                       "times": 1}],
        "failWrites": [{"kind": 11, "times": 1}],
        "failStart": {"status": 5, "times": 1},
    },
}


def wrong_values(value):
    """Values of the wrong type or out of range for value's place."""
    if isinstance(value, bool):
        return [("text", "yes"), ("number", 1)]
    if isinstance(value, (int, float)):
        return [("negative", -1), ("huge", 2 ** 64), ("text", "x"), ("fraction", 1.5)]
    if isinstance(value, str):
        return [("number", 12345), ("long", "A" * 300), ("control", "a\u0001b"),
                ("hexbad", "0xZZ"), ("empty", "")]
    if isinstance(value, list):
        return [("object", {}), ("long", list(range(30)))]
    if isinstance(value, dict):
        return [("array", []), ("unknown", dict(value, bogus=1))]
    return []


def places(node, path=()):
    yield path, node
    if isinstance(node, dict):
        for key, child in node.items():
            yield from places(child, path + (key,))
    elif isinstance(node, list):
        for index, child in enumerate(node):
            yield from places(child, path + (index,))


def replaced(path, value):
    doc = copy.deepcopy(BASE)
    parent = doc
    for step in path[:-1]:
        parent = parent[step]
    if value is None:
        del parent[path[-1]]
    else:
        parent[path[-1]] = value
    return doc


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    seeds = {"valid": BASE}
    for path, value in places(BASE):
        if not path:
            continue
        name = "-".join(str(step) for step in path)
        for kind, wrong in wrong_values(value):
            seeds[f"wrong-{name}-{kind}"] = replaced(path, wrong)
        if isinstance(path[-1], str):
            seeds[f"wrong-{name}-missing"] = replaced(path, None)
    # Between enclosures: an address twice, a link to itself and to nowhere, a power
    # enclosure with the server's type code, self naming a power enclosure.
    for name, path, value in [
        ("address-twice", ("enclosures", 1, "address"), "0x0020"),
        ("link-self", ("enclosures", 0, "links", 0), "0x0020"),
        ("link-nowhere", ("enclosures", 0, "links", 1), "0x0077"),
        ("server-type-code", ("enclosures", 1, "typeCode"), "0x0002"),
        ("self-power", ("self", "enclosure"), "0x0030"),
        ("blade-beyond-bays", ("enclosures", 0, "blades", 1, "bay"), 9),
        ("supply-index", ("enclosures", 1, "units", 0, "index"), 14),
    ]:
        seeds["wrong-" + name] = replaced(path, value)
    for name, doc in seeds.items():
        text = json.dumps(doc, separators=(",", ":"))
        with open(os.path.join(out, name[:120] + ".json"), "w") as f:
            f.write(text)


if __name__ == "__main__":
    main()
