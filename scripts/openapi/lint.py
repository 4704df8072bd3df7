#!/usr/bin/python3
"""Lints the API document.

- The document has the structure of an OpenAPI 3.1 description (the
  structure schema kept beside this script) and every Schema Object in it
  is a valid JSON Schema 2020-12 schema; every "#/..." reference resolves.
- Every route the router registers is documented with its method, and every
  documented operation is registered; the guard a route takes matches the
  refusals its document lists.
- Every operation has a unique operationId, documents the 200, 401 and 403
  replies, and carries an example for each parameter and for its body; the
  examples satisfy the request schemas (so they pass the agent's binding).

Usage: lint.py DOCUMENT ROUTER_CPP
"""

import os
import re
import sys

import jsonschema

from openapi_doc import Document, load_yaml, template_path

HERE = os.path.dirname(os.path.abspath(__file__))
STRUCTURE = os.path.join(HERE, "oas-3.1.schema.yaml")
META_2020_12 = "https://json-schema.org/draft/2020-12/schema"

# Keywords whose value is a schema, a list of schemas or a map of schemas.
SCHEMA_VALUED = ("not", "if", "then", "else", "items", "contains", "additionalProperties",
                 "unevaluatedProperties", "unevaluatedItems", "propertyNames")
SCHEMA_LISTS = ("allOf", "anyOf", "oneOf", "prefixItems")
SCHEMA_MAPS = ("properties", "patternProperties", "$defs", "dependentSchemas")


def subschemas(schema, where):
    """`schema` and every schema nested in it, with their locations."""
    yield where, schema
    if not isinstance(schema, dict):
        return
    for k in SCHEMA_VALUED:
        if k in schema:
            yield from subschemas(schema[k], f"{where}/{k}")
    for k in SCHEMA_LISTS:
        for i, s in enumerate(schema.get(k) or []):
            yield from subschemas(s, f"{where}/{k}/{i}")
    for k in SCHEMA_MAPS:
        for name, s in (schema.get(k) or {}).items():
            yield from subschemas(s, f"{where}/{k}/{name}")


def document_schemas(d):
    """Every Schema Object of the document with its location."""
    for name, s in ((d.doc.get("components") or {}).get("schemas") or {}).items():
        yield f"#/components/schemas/{name}", s

    def media_schemas(content, where):
        for mt, media in (content or {}).items():
            if "schema" in media:
                yield f"{where}/content/{mt}/schema", media["schema"]

    comps = d.doc.get("components") or {}
    for name, p in (comps.get("parameters") or {}).items():
        if "schema" in p:
            yield f"#/components/parameters/{name}/schema", p["schema"]
    for name, r in (comps.get("responses") or {}).items():
        yield from media_schemas(r.get("content"), f"#/components/responses/{name}")
    for path, method, op in d.operations():
        where = f"{method} {path}"
        for i, p in enumerate(op.get("parameters") or []):
            if "schema" in p:
                yield f"{where} parameters/{i}/schema", p["schema"]
        rb = op.get("requestBody")
        if rb and "$ref" not in rb:
            yield from media_schemas(rb.get("content"), f"{where} requestBody")
        for status, r in (op.get("responses") or {}).items():
            if "$ref" not in r:
                yield from media_schemas(r.get("content"), f"{where} responses/{status}")


def all_refs(node, where="#"):
    if isinstance(node, dict):
        for k, v in node.items():
            if k == "$ref" and isinstance(v, str):
                yield where, v
            else:
                yield from all_refs(v, f"{where}/{k}")
    elif isinstance(node, list):
        for i, v in enumerate(node):
            yield from all_refs(v, f"{where}/{i}")


GROUP = re.compile(r'RouteGroup\s+(\w+)\s*=\s*(\w+)\.Group\("([^"]*)"\s*,\s*Guard::(\w+)\)')
ROOT = re.compile(r'RouteGroup\s+(\w+)\s*=\s*engine->table\(\)\.Root\(\)\.Group\("([^"]*)"\)')
ROUTE = re.compile(r'\b(\w+)\.(?:Plain|Handle|Bound<[\w:]+>)\(\s*"([A-Z]+)"\s*,\s*"([^"]*)"')
PARAM_NAME = re.compile(r"^(\w+)\b")


def registered_routes(router_cpp):
    """{(METHOD, path): guard} of every registration in the router's source.

    Groups are followed in source order: each install function names its
    groups before it registers on them, and a name a function reuses is
    defined again there."""
    with open(router_cpp, encoding="utf-8") as f:
        text = f.read()
    groups = {"api": ("/api/v1", "None")}
    events = []
    for m in ROOT.finditer(text):
        events.append((m.start(), "root", m))
    for m in GROUP.finditer(text):
        events.append((m.start(), "group", m))
    for m in ROUTE.finditer(text):
        events.append((m.start(), "route", m))
    routes = {}
    for _, kind, m in sorted(events, key=lambda e: e[0]):
        if kind == "root":
            groups[m.group(1)] = (m.group(2), "None")
        elif kind == "group":
            parent = groups.get(m.group(2))
            if parent is None:
                raise ValueError(f"group {m.group(1)} made from unknown group {m.group(2)}")
            groups[m.group(1)] = (parent[0] + m.group(3), m.group(4))
        else:
            group = groups.get(m.group(1))
            if group is None:
                raise ValueError(f"route {m.group(3)} on unknown group {m.group(1)}")
            routes[(m.group(2), group[0] + m.group(3))] = group[1]
    return routes


def main(argv):
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    d = Document(argv[1])
    problems = []

    # Structure of the document.
    structure = load_yaml(STRUCTURE)
    v = jsonschema.Draft202012Validator(structure)
    for e in sorted(v.iter_errors(d.doc), key=lambda e: list(e.absolute_path)):
        problems.append(f"structure: /{'/'.join(map(str, e.absolute_path))}: {e.message}")

    # Every Schema Object, each nested schema on its own (the meta-schema's
    # dynamic recursion is not followed by every validator).
    meta = jsonschema.Draft202012Validator({"$ref": META_2020_12})
    for where, schema in document_schemas(d):
        for subwhere, sub in subschemas(schema, where):
            for e in meta.iter_errors(sub):
                problems.append(f"schema {subwhere}: {e.message}")

    # References.
    for where, ref in all_refs(d.doc):
        if not ref.startswith("#/"):
            problems.append(f"reference {where}: {ref} is not local")
            continue
        try:
            d.deref({"$ref": ref})
        except Exception as ex:  # noqa: BLE001 - any resolution failure is a finding
            problems.append(f"reference {where}: {ref} does not resolve ({ex})")
    if problems:
        print("\n".join(problems))
        return 1

    # Routes against the router's registrations.
    registered = registered_routes(argv[2])
    documented = {}
    for path, method, op in d.operations():
        documented[(method, "/api/v1" + template_path(path))] = op
    for key in sorted(set(registered) - set(documented)):
        problems.append(f"route {key[0]} {key[1]} is registered but not documented")
    for key in sorted(set(documented) - set(registered)):
        problems.append(f"route {key[0]} {key[1]} is documented but not registered")

    # Operations.
    seen_ids = {}
    for path, method, op in d.operations():
        where = f"{method} {path}"
        oid = op.get("operationId")
        if not oid:
            problems.append(f"{where}: no operationId")
        elif oid in seen_ids:
            problems.append(f"{where}: operationId {oid} also used by {seen_ids[oid]}")
        else:
            seen_ids[oid] = where
        if not op.get("tags"):
            problems.append(f"{where}: no tag")
        for status in ("200", "401", "403"):
            if d.response_schema(op, status) is None:
                problems.append(f"{where}: no JSON reply documented for HTTP {status}")
        guard = registered.get((method, "/api/v1" + template_path(path)))
        refused = d.response_schema(op, 403) or {}
        wants = "#/components/schemas/GuardRefusal"
        if guard in ("Full", "KeyOnly") and refused.get("$ref") != wants:
            problems.append(f"{where}: the 403 reply is not a guard refusal")
        resp403 = op.get("responses", {}).get("403", {}).get("$ref", "")
        if guard == "KeyOnly" and not resp403.endswith("/WrongKey"):
            problems.append(f"{where}: a key-only route is refused only for a wrong key")
        if guard == "Full" and not resp403.endswith("/Refused"):
            problems.append(f"{where}: a fully guarded route is refused for a wrong key or address")
        if guard == "Full" and "500" not in op.get("responses", {}):
            problems.append(f"{where}: the failed address binding (HTTP 500) is not documented")
        path_names = set(re.findall(r"\{([^}]+)\}", path))
        for p in d.parameters(op):
            name = p.get("name")
            if "example" not in p:
                problems.append(f"{where}: parameter {name} has no example")
                continue
            for e in d.errors(p.get("schema", {}), p["example"]):
                problems.append(f"{where}: example of parameter {name}: {e}")
            if p.get("in") == "path":
                path_names.discard(name)
        for name in sorted(path_names):
            problems.append(f"{where}: path parameter {name} is not described")
        body = d.body(op)
        if body is not None:
            schema, example = body
            if example is None:
                problems.append(f"{where}: the request body has no example")
            else:
                for e in d.errors(schema, example):
                    problems.append(f"{where}: body example: {e}")

    if problems:
        print("\n".join(problems))
        return 1
    print(f"{argv[1]}: {len(documented)} operations, all {len(registered)} registered routes documented")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
