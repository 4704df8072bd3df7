"""Loading of the API document and validation against its schemas.

Shared by the lint (lint.py) and the check against a running agent
(agent_check.py). Only Debian's python3-yaml and python3-jsonschema.
"""

import re

import jsonschema
import yaml

METHODS = ("get", "put", "post", "delete", "options", "head", "patch", "trace")


def load_yaml(path):
    with open(path, encoding="utf-8") as f:
        return yaml.safe_load(f)


class Document:
    """An OpenAPI document with validators for the schemas it holds."""

    def __init__(self, path):
        self.path = path
        self.doc = load_yaml(path)
        # "#/components/..." references resolve against the document itself.
        self._resolver = jsonschema.RefResolver(base_uri="", referrer=self.doc)

    def operations(self):
        """(path, method, operation) for every operation, in document order."""
        for path, item in (self.doc.get("paths") or {}).items():
            for method in METHODS:
                if method in item:
                    yield path, method.upper(), item[method]

    def deref(self, node):
        """Follows "$ref" of a non-schema object (response, parameter, ...)."""
        seen = 0
        while isinstance(node, dict) and "$ref" in node:
            _, node = self._resolver.resolve(node["$ref"])
            seen += 1
            if seen > 32:
                raise ValueError("reference loop")
        return node

    def validator(self, schema):
        return jsonschema.Draft202012Validator(schema, resolver=self._resolver)

    def errors(self, schema, instance):
        """Texts of every way `instance` breaks `schema` (empty when valid)."""
        out = []
        for e in sorted(self.validator(schema).iter_errors(instance), key=lambda e: list(e.absolute_path)):
            where = "/".join(str(p) for p in e.absolute_path) or "(root)"
            out.append(f"{where}: {e.message}")
            for sub in (e.context or [])[:6]:
                subwhere = "/".join(str(p) for p in sub.absolute_path) or "(root)"
                out.append(f"    {subwhere}: {sub.message}")
        return out

    def top_fields(self, schema):
        """(required keys, property names) of an object schema, following its
        "$ref" chain and "allOf" (the keys of the request's top level)."""
        required, names = set(), set()
        pending = [schema]
        while pending:
            s = pending.pop()
            if not isinstance(s, dict):
                continue
            required.update(s.get("required", []))
            names.update((s.get("properties") or {}).keys())
            if "$ref" in s:
                _, target = self._resolver.resolve(s["$ref"])
                pending.append(target)
            pending.extend(s.get("allOf", []))
        return required, names

    def parameters(self, op):
        return [self.deref(p) for p in op.get("parameters", [])]

    def body(self, op):
        """(schema, example) of the JSON request body, or None."""
        rb = op.get("requestBody")
        if rb is None:
            return None
        media = self.deref(rb)["content"]["application/json"]
        return media.get("schema", {}), media.get("example")

    def response_schema(self, op, status):
        """The JSON schema of the reply with HTTP `status`, or None."""
        resp = op.get("responses", {}).get(str(status))
        if resp is None:
            return None
        content = self.deref(resp).get("content", {})
        media = content.get("application/json")
        return None if media is None else media.get("schema", {})


def template_path(path):
    """"/TaskStatus/{task_id}" -> "/TaskStatus/:task_id" (the router's spelling)."""
    return re.sub(r"\{([^}]+)\}", r":\1", path)
