#!/usr/bin/python3
"""Small ROS master chores for scripts/run: is one there, a free port, typed parameter writes.

  ros_master.py ping URI                 exit 0 when a master answers at URI
  ros_master.py free-port                print a free TCP port on the loopback address
  ros_master.py set URI NAME bool|str V  set parameter NAME to V with exactly that XML-RPC type
"""
import socket
import sys
import xmlrpc.client

CALLER = "/pelmar_bridge_run"


class _Timeout(xmlrpc.client.Transport):
    def make_connection(self, host):
        conn = super().make_connection(host)
        conn.timeout = 2.0
        return conn


def master(uri):
    return xmlrpc.client.ServerProxy(uri, transport=_Timeout())


def main(argv):
    if len(argv) >= 2 and argv[0] == "ping":
        try:
            code, _, _ = master(argv[1]).getPid(CALLER)
            return 0 if code == 1 else 1
        except (OSError, xmlrpc.client.Error):
            return 1
    if argv == ["free-port"]:
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            print(s.getsockname()[1])
        return 0
    if len(argv) == 5 and argv[0] == "set" and argv[3] in ("bool", "str"):
        uri, name, kind, text = argv[1:]
        if kind == "bool" and text not in ("true", "false"):
            print(f"not a boolean: {text}", file=sys.stderr)
            return 2
        value = (text == "true") if kind == "bool" else text
        code, msg, _ = master(uri).setParam(CALLER, name, value)
        if code != 1:
            print(f"setParam {name} failed: {msg}", file=sys.stderr)
            return 1
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
