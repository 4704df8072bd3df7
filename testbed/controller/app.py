"""REST front of the test bed's OpenFlow controller.

An os-ken application that serves, on 127.0.0.1, the controller REST paths
the agent uses, translating JSON to OpenFlow 1.3 with os-ken's own
ofctl_v1_3 helpers:

  GET  /stats/switches                      datapath ids of connected switches
  POST /stats/flowentry/<cmd>               add, modify, modify_strict, delete, delete_strict
  POST /stats/meterentry/<cmd>              add, modify, delete
  GET  /stats/portdesc/<dpid>               port descriptions
  GET  /stats/flow/<dpid>                   flow entries
  GET  /stats/aggregateflow/<dpid>          entry count (and packet, byte counts)
  GET  /stats/meter/<dpid>                  meter statistics (for tests)
  GET  /stats/meterconfig/<dpid>            meter configuration (for tests)

A malformed request answers 400 and an unknown switch 404, each with the
error text as body. The REST port comes from VANTREL_CONTROLLER_REST_PORT.
Run with: osken-manager --ofp-listen-host 127.0.0.1 --ofp-tcp-listen-port P app.py
"""

import json
import os
import re

import eventlet.wsgi

from os_ken.base import app_manager
from os_ken.controller import ofp_event
from os_ken.controller.handler import DEAD_DISPATCHER, MAIN_DISPATCHER, set_ev_cls
from os_ken.lib import hub, ofctl_v1_3
from os_ken.ofproto import ofproto_v1_3

REST_HOST = "127.0.0.1"


class QuietWSGIServer(hub.WSGIServer):
    """os-ken's WSGI server without its access log: that writes a line per
    request through the logging module, a cost on every flow post that
    nothing here reads (failures are logged by the handlers)."""

    def serve_forever(self):
        eventlet.wsgi.server(self.server, self.handle, log_output=False)


class BadRequest(Exception):
    pass


class UnknownSwitch(Exception):
    pass


class RestController(app_manager.OSKenApp):
    OFP_VERSIONS = [ofproto_v1_3.OFP_VERSION]

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.switches = {}  # dpid -> datapath
        self.waiters = {}  # dpid -> {xid: (event, msgs)}
        port = int(os.environ.get("VANTREL_CONTROLLER_REST_PORT", "8080"))
        self.server = QuietWSGIServer((REST_HOST, port), self.wsgi)
        hub.spawn(self.server.serve_forever)

    # --- switches -----------------------------------------------------------

    @set_ev_cls(ofp_event.EventOFPStateChange, [MAIN_DISPATCHER, DEAD_DISPATCHER])
    def state_change(self, ev):
        dp = ev.datapath
        if dp.id is None:
            return
        if ev.state == MAIN_DISPATCHER:
            self.switches[dp.id] = dp
        elif ev.state == DEAD_DISPATCHER and self.switches.get(dp.id) is dp:
            del self.switches[dp.id]
            self.waiters.pop(dp.id, None)

    @set_ev_cls([ofp_event.EventOFPFlowStatsReply, ofp_event.EventOFPAggregateStatsReply,
                 ofp_event.EventOFPPortDescStatsReply,
                 ofp_event.EventOFPMeterStatsReply, ofp_event.EventOFPMeterConfigStatsReply],
                MAIN_DISPATCHER)
    def stats_reply(self, ev):
        msg = ev.msg
        per_dp = self.waiters.get(msg.datapath.id, {})
        waiter = per_dp.get(msg.xid)
        if waiter is None:
            return
        event, msgs = waiter
        msgs.append(msg)
        if msg.flags & msg.datapath.ofproto.OFPMPF_REPLY_MORE:
            return
        del per_dp[msg.xid]
        event.set()

    @set_ev_cls(ofp_event.EventOFPErrorMsg, MAIN_DISPATCHER)
    def switch_error(self, ev):
        msg = ev.msg
        self.logger.warning("switch %s error: type=%s code=%s", msg.datapath.id, msg.type, msg.code)

    # --- REST ---------------------------------------------------------------

    FLOW_CMDS = {
        "add": "OFPFC_ADD",
        "modify": "OFPFC_MODIFY",
        "modify_strict": "OFPFC_MODIFY_STRICT",
        "delete": "OFPFC_DELETE",
        "delete_strict": "OFPFC_DELETE_STRICT",
    }
    METER_CMDS = {"add": "OFPMC_ADD", "modify": "OFPMC_MODIFY", "delete": "OFPMC_DELETE"}

    def wsgi(self, environ, start_response):
        method = environ.get("REQUEST_METHOD", "GET")
        path = environ.get("PATH_INFO", "")
        try:
            status, body = self.route(method, path, environ)
        except BadRequest as e:
            status, body = 400, str(e)
        except UnknownSwitch as e:
            status, body = 404, str(e)
        except Exception as e:  # a bug here must not kill the server
            self.logger.exception("request %s %s failed", method, path)
            status, body = 500, "internal error: %s" % e
        if not isinstance(body, str):
            body = json.dumps(body)
            ctype = "application/json"
        else:
            ctype = "text/plain; charset=utf-8"
        data = body.encode("utf-8")
        reason = {200: "OK", 400: "Bad Request", 404: "Not Found", 405: "Method Not Allowed"}.get(status, "Error")
        start_response("%d %s" % (status, reason),
                       [("Content-Type", ctype), ("Content-Length", str(len(data)))])
        return [data]

    def route(self, method, path, environ):
        if path == "/stats/switches":
            return self.need(method, "GET") or (200, sorted(self.switches))
        m = re.fullmatch(r"/stats/(flowentry|meterentry)/(\w+)", path)
        if m:
            if method != "POST":
                return 405, "method not allowed"
            return self.modify(m.group(1), m.group(2), self.read_json(environ))
        m = re.fullmatch(r"/stats/(portdesc|flow|aggregateflow|meter|meterconfig)/(\w+)", path)
        if m:
            if method != "GET":
                return 405, "method not allowed"
            dp = self.switch(m.group(2))
            query = {
                "portdesc": lambda: ofctl_v1_3.get_port_desc(dp, self.waiters),
                "flow": lambda: ofctl_v1_3.get_flow_stats(dp, self.waiters, {}),
                "aggregateflow": lambda: ofctl_v1_3.get_aggregate_flow_stats(dp, self.waiters, {}),
                "meter": lambda: ofctl_v1_3.get_meter_stats(dp, self.waiters),
                "meterconfig": lambda: ofctl_v1_3.get_meter_config(dp, self.waiters),
            }[m.group(1)]
            return 200, query()
        return 404, "no such path: %s" % path

    @staticmethod
    def need(method, want):
        if method != want:
            return 405, "method not allowed"
        return None

    @staticmethod
    def read_json(environ):
        try:
            length = int(environ.get("CONTENT_LENGTH") or 0)
        except ValueError:
            raise BadRequest("invalid Content-Length")
        raw = environ["wsgi.input"].read(length) if length > 0 else b""
        try:
            body = json.loads(raw or b"null")
        except ValueError as e:
            raise BadRequest("invalid JSON: %s" % e)
        if not isinstance(body, dict):
            raise BadRequest("the body must be a JSON object")
        return body

    def switch(self, dpid_text):
        try:
            dpid = int(str(dpid_text), 0)
        except ValueError:
            raise BadRequest("invalid dpid: %s" % dpid_text)
        dp = self.switches.get(dpid)
        if dp is None:
            raise UnknownSwitch("unknown switch: %s" % dpid)
        return dp

    def modify(self, kind, cmd, body):
        cmds = self.FLOW_CMDS if kind == "flowentry" else self.METER_CMDS
        if cmd not in cmds:
            return 404, "unknown command: %s" % cmd
        if "dpid" not in body:
            raise BadRequest("missing dpid")
        dp = self.switch(body["dpid"])
        op = getattr(dp.ofproto, cmds[cmd])
        try:
            if kind == "flowentry":
                ofctl_v1_3.mod_flow_entry(dp, body, op)
            else:
                ofctl_v1_3.mod_meter_entry(dp, body, op)
        except (KeyError, ValueError, TypeError, AttributeError) as e:
            raise BadRequest("invalid %s: %s: %s" % (kind, type(e).__name__, e))
        return 200, ""
