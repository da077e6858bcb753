#!/usr/bin/env python3
"""Reads a Redfish service with sushy: the chassis, their power supplies, and every
@odata.id reachable from the service root. Prints one JSON object:
  {"chassis": {id: {"type", "name", "state", "health", "supplies": {bay: {...}}}},
   "walked": [paths], "broken": [what failed]}
Usage: sushy_walk.py http://127.0.0.1:PORT"""
import json
import sys

import sushy
from sushy import auth


class NoAuth(auth.AuthBase):
    """The loopback service asks for no credentials."""

    def _do_authenticate(self):
        pass

    def can_refresh_session(self):
        return False


def enum_text(value):
    return None if value is None else getattr(value, "value", str(value))


def main():
    base = sys.argv[1]
    root = sushy.Sushy(base + "/redfish/v1", auth=NoAuth())
    out = {"chassis": {}, "walked": [], "broken": []}
    for chassis in root.get_chassis_collection().get_members():
        entry = {
            "type": enum_text(chassis.chassis_type),
            "name": chassis.name,
            "model": chassis.model,
            "part": chassis.part_number,
            "state": enum_text(chassis.status.state) if chassis.status else None,
            "health": enum_text(chassis.status.health) if chassis.status else None,
            "supplies": {},
        }
        if chassis.json.get("Power"):
            for supply in chassis.power.power_supplies:
                entry["supplies"][supply.identity] = {
                    "serial": supply.serial_number,
                    "part": supply.part_number,
                    "state": enum_text(supply.status.state) if supply.status else None,
                    "health": enum_text(supply.status.health) if supply.status else None,
                }
        out["chassis"][chassis.identity] = entry

    # Every link, followed through sushy's own connector.
    connector = root._conn
    seen = set()
    queue = ["/redfish/v1/"]
    while queue:
        path = queue.pop(0)
        if path in seen:
            continue
        seen.add(path)
        try:
            document = connector.get(path=path).json()
        except Exception as error:  # noqa: BLE001 - every failure is a finding
            out["broken"].append("%s: %s" % (path, error))
            continue
        if document.get("@odata.id") != path:
            out["broken"].append("%s names itself %s" % (path, document.get("@odata.id")))
        if not document.get("@odata.type", "").startswith("#"):
            out["broken"].append("%s has no @odata.type" % path)
        if not document.get("@odata.etag"):
            out["broken"].append("%s has no @odata.etag" % path)
        stack = [document]
        while stack:
            node = stack.pop()
            if isinstance(node, dict):
                for key, value in node.items():
                    if key == "@odata.id" and isinstance(value, str) and node is not document:
                        target = value.split("#")[0]
                        if target not in seen:
                            queue.append(target)
                    else:
                        stack.append(value)
            elif isinstance(node, list):
                stack.extend(node)
    out["walked"] = sorted(seen)
    print(json.dumps(out))


if __name__ == "__main__":
    main()
