"""The scenario file: what the cluster holds at start-up and how it behaves.
The objects themselves live in model.py and cluster.py."""

import json


class ScenarioError(Exception):
    pass


def _expand_deployments(specs):
    """A deployment with "copies": N stands for N deployments NAME-00 ..,
    whose first rollouts are spread evenly over one period."""
    out = []
    for d in specs:
        if not isinstance(d, dict) or not d.get("name"):
            raise ScenarioError("deployment without name: %r" % (d,))
        n = int(d.get("copies", 1))
        if n <= 1 and "copies" not in d:
            out.append(d)
            continue
        width = max(2, len(str(n - 1)))
        for i in range(n):
            c = dict(d)
            c.pop("copies")
            c["name"] = "%s-%0*d" % (d["name"], width, i)
            every = d.get("rolloutEverySeconds")
            if every is not None and "firstRolloutSeconds" not in d:
                c["firstRolloutSeconds"] = float(every) * (i + 1) / n
            out.append(c)
    return out


class Scenario:
    def __init__(self, data):
        if not isinstance(data, dict):
            raise ScenarioError("scenario must be a JSON object")
        self.name = data.get("name", "scenario")
        self.context = data.get("context", "sim")
        self.auth = data.get("auth") or {}
        self.defaults = {"rate": 1, "history": 100, "format": "text"}
        self.defaults.update(data.get("defaults") or {})
        self.namespace_specs = [{"name": n} if isinstance(n, str) else n for n in data.get("namespaces") or []]
        self.pod_specs = list(data.get("pods") or [])
        self.deployment_specs = _expand_deployments(data.get("deployments") or [])
        self.watch = data.get("watch") or {}
        self.clock_skew = float(data.get("clockSkewSeconds", 0))
        self.respond = list(data.get("respond") or [])
        for k in ("auth", "watch", "defaults"):
            if not isinstance(data.get(k) or {}, dict):
                raise ScenarioError("%s must be an object" % k)

    @classmethod
    def load(cls, path):
        try:
            with open(path, encoding="utf-8") as f:
                return cls(json.load(f))
        except (OSError, ValueError, KeyError, TypeError) as e:
            raise ScenarioError("%s: %s" % (path, e))
