"""A scripted SOCKS 4/5 server on loopback for the replies real servers
cannot be made to send.

Usage: socks_script.py PORT METHOD
METHOD is the SOCKS 5 method byte it chooses (0, 2 or 255). The target port
of each request picks the reply:

  SOCKS 5: 1001 IPv4 bound address, 1003 domain name, 1004 IPv6, 1009 an
           unknown address type, 1005 reply code 5 (refused); any other
           port IPv4.
  SOCKS 4: 90, 91, 92, 93 and 85 give that result byte; 1008 a reply cut
           after 3 bytes.

After a granted request it sends "AFTER <n>\\n", n being the length of the
host name it received (0 for SOCKS 4), and closes. Connections are served
one at a time.
"""
import socket
import struct
import sys


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def socks4(conn, head):
    port = struct.unpack("!H", read_exact(conn, 2))[0]
    read_exact(conn, 4)
    while read_exact(conn, 1) != b"\0":
        pass
    if port == 1008:
        conn.sendall(b"\0\x5a\0")
        return
    result = port if port in (90, 91, 92, 93, 85) else 90
    conn.sendall(bytes([0, result]) + b"\0" * 6)
    if result == 90:
        conn.sendall(b"AFTER 0\n")


def socks5(conn, method):
    count = read_exact(conn, 1)[0]
    read_exact(conn, count)
    conn.sendall(bytes([5, method]))
    if method == 255:
        return
    if method == 2:
        read_exact(conn, 1)
        user = read_exact(conn, read_exact(conn, 1)[0])
        password = read_exact(conn, read_exact(conn, 1)[0])
        ok = user == b"scriptuser" and password == b"scriptpw"
        conn.sendall(bytes([1, 0 if ok else 1]))
        if not ok:
            return
    version, command, _, atyp = read_exact(conn, 4)
    if atyp != 3:
        return
    host = read_exact(conn, read_exact(conn, 1)[0])
    port = struct.unpack("!H", read_exact(conn, 2))[0]
    if port == 1005:
        conn.sendall(bytes([5, 5, 0, 1]) + b"\0" * 6)
        return
    if port == 1003:
        name = b"bound.example"
        tail = bytes([3, len(name)]) + name + b"\x12\x34"
    elif port == 1004:
        tail = bytes([4]) + bytes(range(16)) + b"\x12\x34"
    elif port == 1009:
        tail = bytes([9]) + b"\x12\x34"
    else:
        tail = bytes([1, 127, 0, 0, 1]) + b"\x12\x34"
    conn.sendall(bytes([5, 0, 0]) + tail)
    conn.sendall(b"AFTER %d\n" % len(host))


def main():
    port, method = int(sys.argv[1]), int(sys.argv[2])
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(8)
    while True:
        conn, _ = listener.accept()
        conn.settimeout(10)
        try:
            version = read_exact(conn, 1)[0]
            if version == 4:
                read_exact(conn, 1)
                socks4(conn, version)
            elif version == 5:
                socks5(conn, method)
        except (EOFError, OSError):
            pass
        finally:
            conn.close()


if __name__ == "__main__":
    main()
