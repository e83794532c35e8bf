#!/usr/bin/env python3
# Renders Home Assistant's MQTT templates the way Home Assistant does: Jinja2's immutable
# sandbox, the message's payload as `value` and parsed as `value_json`. Reads a JSON list of
# {"template": T, "payload": P} on stdin and writes the rendered texts as a JSON list.
import json
import sys

from jinja2.sandbox import ImmutableSandboxedEnvironment

environment = ImmutableSandboxedEnvironment()
rendered = []
for case in json.load(sys.stdin):
    template = environment.from_string(case["template"])
    rendered.append(template.render(value=case["payload"], value_json=json.loads(case["payload"])))
json.dump(rendered, sys.stdout)
