"""Writing a filtering policy into a test daemon's configuration, and a raw
proxy request that shows every response header line as sent."""
import socket
import time
from xml.etree import ElementTree

import korvane_harness as h


def set_section(config, name, options, rules=()):
    """Replaces section name of the configuration file with the options (a
    dict) and the rules: (list element, {field: value}) pairs in order. A
    value may be (text, {attribute: value}), e.g. ("2030,2040", {"active":
    "true"}) for an optional range."""
    tree = ElementTree.parse(config)
    root = tree.getroot()
    for old in root.findall(name):
        root.remove(old)
    section = ElementTree.SubElement(root, name)
    for key, value in options.items():
        ElementTree.SubElement(section, key).text = value
    for element, fields in rules:
        rule = ElementTree.SubElement(section, element)
        for key, value in fields.items():
            attrs = {}
            if isinstance(value, tuple):
                value, attrs = value
            ElementTree.SubElement(rule, key, attrs).text = value
    tree.write(config, encoding="UTF-8", xml_declaration=True)


def set_access_profiles(config, profiles):
    """Gives clients admitted by the access rules these profiles."""
    tree = ElementTree.parse(config)
    for allow in tree.getroot().findall("access/allow"):
        node = allow.find("profiles")
        if node is None:
            node = ElementTree.SubElement(allow, "profiles")
        node.text = profiles
    tree.write(config, encoding="UTF-8", xml_declaration=True)


def proxy_get(port, url, headers=(), seconds=10):
    """One GET through the proxy on a fresh connection that the request asks
    to close. Returns (status, [(name, value), ...] in wire order, body)."""
    request = "GET %s HTTP/1.1\r\nHost: %s\r\n" % (url, url.split("://", 1)[1].split("/", 1)[0])
    for line in headers:
        request += line + "\r\n"
    request += "Proxy-Connection: close\r\n\r\n"
    s = socket.create_connection(("127.0.0.1", port), timeout=seconds * h.SLOW)
    data = b""
    end = h.deadline(seconds)
    try:
        s.sendall(request.encode("latin-1"))
        while time.monotonic() < end:
            got = s.recv(65536)
            if not got:
                break
            data += got
    except socket.timeout:
        pass
    finally:
        s.close()
    head, sep, body = data.partition(b"\r\n\r\n")
    assert sep, "no complete response head: %r" % data
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    fields = []
    for line in lines[1:]:
        name, _, value = line.partition(":")
        fields.append((name, value.strip()))
    return status, fields, body


def named(fields, name):
    """Values of the header lines called name (ignoring case), in order."""
    return [v for n, v in fields if n.lower() == name.lower()]


def head_lines(text):
    """(name, value) pairs of the header lines of a head given as text, the
    request or status line left out."""
    out = []
    for line in text.split("\r\n")[1:]:
        if not line:
            continue
        name, _, value = line.partition(":")
        out.append((name, value.strip()))
    return out
