#!/usr/bin/python3
"""Checks a running agent against the API document.

For every documented operation it sends the documented example (path and
query parameters from their examples, the body from the body's example) and
validates the HTTP status and the reply against the document:

- with the node key: HTTP 200 and a reply that satisfies the operation's
  200 schema; the example must get past the request binding (a binding
  refusal means the document's request shape differs from the code's);
- the example without each required body key or query parameter: code 400,
  for body keys the binding's refusal (the document's "required" holds);
  without each optional body key the example gives: no binding refusal;
- without a key: HTTP 401 and the 401 schema; with a wrong key: HTTP 403 and
  the 403 schema; with the key from another loopback address: HTTP 403 on
  the fully guarded routes, the 200 schema on key-only routes;
- every method the document does not list on a documented path: HTTP 404;
- every task id a reply carries: the task-status route's replies for it,
  polled until the record is final (or the polling budget is spent),
  satisfy the task-status schema and name the task.

The first keyed request comes from the default loopback source, so that an
agent whose credential has no bound address binds that one.

Usage: agent_check.py DOCUMENT BASE_URL API_KEY [OTHER_SOURCE_ADDRESS]
  BASE_URL like http://127.0.0.1:2233/api/v1; OTHER_SOURCE_ADDRESS defaults
  to 127.0.0.2 ("" skips the address checks).
"""

import copy
import http.client
import json
import sys
import time
import urllib.parse

from openapi_doc import METHODS, Document

BINDING_REFUSALS = ("参数解析失败", "参数校验失败", "请求体为空")
TASK_POLL_BUDGET_S = 60


class Agent:
    def __init__(self, base_url, key):
        u = urllib.parse.urlsplit(base_url)
        self.host, self.port, self.prefix = u.hostname, u.port, u.path.rstrip("/")
        self.key = key

    def send(self, method, path, query=None, body=None, key=None, source=None):
        """(HTTP status, parsed JSON or None, raw text)."""
        target = self.prefix + path
        if query:
            target += "?" + urllib.parse.urlencode(query)
        headers = {}
        if key is not None:
            headers["X-API-Key"] = key
        payload = None
        if body is not None:
            payload = json.dumps(body, ensure_ascii=False).encode()
            headers["Content-Type"] = "application/json"
        conn = http.client.HTTPConnection(self.host, self.port, timeout=60,
                                          source_address=(source, 0) if source else None)
        try:
            conn.request(method, target, body=payload, headers=headers)
            r = conn.getresponse()
            raw = r.read().decode("utf-8", "replace")
            status = r.status
        finally:
            conn.close()
        try:
            parsed = json.loads(raw)
        except ValueError:
            parsed = None
        return status, parsed, raw


class Check:
    def __init__(self, doc, agent, other_source):
        self.d = doc
        self.agent = agent
        self.other = other_source
        self.failures = []
        self.tasks = {}  # task id -> where it came from
        self.sent = 0

    def fail(self, where, text):
        self.failures.append(f"{where}: {text}")

    def send(self, *args, **kw):
        self.sent += 1
        return self.agent.send(*args, **kw)

    def expect(self, where, op, status_wanted, reply, what):
        status, parsed, raw = reply
        if status != status_wanted:
            self.fail(where, f"{what}: HTTP {status} (documented {status_wanted}): {raw[:300]}")
            return None
        schema = self.d.response_schema(op, status)
        if schema is None:
            self.fail(where, f"{what}: HTTP {status} is not documented")
            return None
        if parsed is None:
            self.fail(where, f"{what}: the reply is not JSON: {raw[:300]}")
            return None
        errors = self.d.errors(schema, parsed)
        if errors:
            self.fail(where, f"{what}: the reply breaks the documented schema: {raw[:300]}\n  " + "\n  ".join(errors))
            return None
        return parsed

    def request_of(self, path, op):
        """(path with its parameters, query, body) from the examples."""
        query = {}
        for p in self.d.parameters(op):
            if p["in"] == "path":
                path = path.replace("{" + p["name"] + "}", urllib.parse.quote(str(p["example"]), safe=""))
            elif p["in"] == "query":
                query[p["name"]] = p["example"]
        body = self.d.body(op)
        return path, query, (None if body is None else body[1])

    def is_binding_refusal(self, op, parsed):
        if not isinstance(parsed, dict) or parsed.get("code") != 400 or not isinstance(parsed.get("data"), str):
            return False
        text = parsed["data"]
        fixed = op.get("x-binding-refusal")
        return text.startswith(BINDING_REFUSALS) or (fixed is not None and text == fixed)

    def operation(self, path, method, op):
        where = f"{method} {path}"
        target, query, body = self.request_of(path, op)
        key = self.agent.key

        parsed = self.expect(where, op, 200, self.send(method, target, query, body, key=key), "documented example")
        if parsed is not None:
            if self.is_binding_refusal(op, parsed):
                self.fail(where, f"the documented example is refused by the binding: {parsed['data']}")
            data = parsed.get("data")
            if isinstance(data, dict) and isinstance(data.get("taskid"), str):
                self.tasks[data["taskid"]] = where

        # Required and optional body keys, required query parameters.
        schema = self.d.body(op)[0] if self.d.body(op) else None
        if isinstance(body, dict) and schema is not None:
            required, names = self.d.top_fields(schema)
            for name in sorted(required | (names & set(body))):
                partial = copy.deepcopy(body)
                partial.pop(name, None)
                got = self.expect(where, op, 200, self.send(method, target, query, partial, key=key), f"without {name}")
                if got is None:
                    continue
                if name in required and not self.is_binding_refusal(op, got):
                    self.fail(where, f"documented as required, {name} is not refused when absent: {json.dumps(got, ensure_ascii=False)}")
                if name not in required and self.is_binding_refusal(op, got):
                    self.fail(where, f"documented as optional, {name} is refused when absent: {got['data']}")
                if isinstance(got.get("data"), dict) and isinstance(got["data"].get("taskid"), str):
                    self.tasks[got["data"]["taskid"]] = where + f" (without {name})"
        for p in self.d.parameters(op):
            if p["in"] == "query" and p.get("required"):
                partial = {k: v for k, v in query.items() if k != p["name"]}
                got = self.expect(where, op, 200, self.send(method, target, partial, body, key=key), f"without {p['name']}")
                if got is not None and got.get("code") != 400:
                    self.fail(where, f"documented as required, query parameter {p['name']} is not refused when absent")

        # The guard.
        self.expect(where, op, 401, self.send(method, target, query, body), "no key")
        self.expect(where, op, 403, self.send(method, target, query, body, key="0" * 64), "wrong key")
        if self.other:
            refused = op.get("responses", {}).get("403", {}).get("$ref", "").endswith("/Refused")
            reply = self.send(method, target, query, body, key=key, source=self.other)
            got = self.expect(where, op, 403 if refused else 200, reply, f"key from {self.other}")
            if refused and got is not None and got.get("error") != "非法的来源 IP，访问拒绝":
                self.fail(where, f"key from {self.other}: refused for another reason: {got}")
            if not refused and got is not None and isinstance(got.get("data"), dict) and "taskid" in got["data"]:
                self.tasks[got["data"]["taskid"]] = where + f" (from {self.other})"

    def undocumented_methods(self):
        for path, item in (self.d.doc.get("paths") or {}).items():
            params = {}
            for method in METHODS:
                if method in item:
                    for p in self.d.parameters(item[method]):
                        if p["in"] == "path":
                            params[p["name"]] = p["example"]
            target = path
            for name, value in params.items():
                target = target.replace("{" + name + "}", urllib.parse.quote(str(value), safe=""))
            for method in ("GET", "POST", "PUT", "DELETE", "PATCH"):
                if method.lower() in item:
                    continue
                status, _, raw = self.send(method, target, key=self.agent.key)
                if status != 404:
                    self.fail(f"{method} {path}", f"not documented, but answered HTTP {status}: {raw[:200]}")

    def poll_tasks(self):
        op = self.d.doc["paths"]["/TaskStatus/{task_id}"]["get"]
        pending = dict(self.tasks)
        deadline = time.monotonic() + TASK_POLL_BUDGET_S
        final = {}
        while pending:
            for task_id, origin in list(pending.items()):
                where = f"task {task_id} of {origin}"
                reply = self.send("GET", "/TaskStatus/" + urllib.parse.quote(task_id, safe=""), key=self.agent.key)
                got = self.expect(where, op, 200, reply, "task status")
                if got is None:
                    pending.pop(task_id)
                    continue
                if got.get("code") != 200:
                    self.fail(where, f"the task is unknown: {got}")
                    pending.pop(task_id)
                    continue
                record = got["data"]["task"]
                if record.get("task_id") != task_id:
                    self.fail(where, f"the record names task {record.get('task_id')}")
                if record.get("status") in ("SUCCESS", "FAILED"):
                    final[task_id] = record.get("status")
                    pending.pop(task_id)
            if not pending or time.monotonic() > deadline:
                break
            time.sleep(0.5)
        return final, pending


def main(argv):
    if len(argv) not in (4, 5):
        print(__doc__, file=sys.stderr)
        return 2
    d = Document(argv[1])
    agent = Agent(argv[2], argv[3])
    other = argv[4] if len(argv) == 5 else "127.0.0.2"
    check = Check(d, agent, other)

    # Binds the default source address when the credential has none.
    status, _, raw = check.send("GET", "/GetNodeStatus", key=agent.key)
    if status != 200:
        print(f"the agent does not accept the key: HTTP {status}: {raw[:200]}")
        return 1

    operations = list(d.operations())
    for path, method, op in operations:
        check.operation(path, method, op)
    check.undocumented_methods()
    final, unfinished = check.poll_tasks()

    print(f"{len(operations)} operations, {check.sent} requests; {len(check.tasks)} tasks started, "
          f"{len(final)} seen final, {len(unfinished)} still running when polling stopped")
    for task_id, origin in sorted(unfinished.items(), key=lambda kv: kv[1]):
        print(f"  still running: {task_id} of {origin}")
    if check.failures:
        print(f"{len(check.failures)} differences from the document:")
        print("\n".join(check.failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
