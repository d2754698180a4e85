"""Directory and Kerberos peers for the authentication tests: slapd with a
static configuration and an LDIF, and an MIT KDC with a realm and a service
keytab, each on a free loopback port in the test's own directory."""
import os
import shutil
import subprocess
import time

import korvane_harness as h
from http_peers import free_port, wait_port

SUFFIX = "dc=test,dc=local"
ADMIN_DN = "cn=admin," + SUFFIX
ADMIN_PW = "adminpw"


class Slapd:
    """slapd serving SUFFIX from ldif; the root DN is ADMIN_DN/ADMIN_PW."""

    def __init__(self, tmpdir, ldif, tls=False):
        """tls: also serve StartTLS and LDAPS (port ldaps_port) with a
        certificate for 127.0.0.1 signed by a CA of its own (ca_file)."""
        for tool in ("slapd", "slapadd", "ldapmodify"):
            if not shutil.which(tool) and not os.path.exists("/usr/sbin/" + tool):
                raise RuntimeError("%s is missing (scripts/deps test installs it)" % tool)
        self.dir = os.path.join(tmpdir, "slapd")
        os.makedirs(os.path.join(self.dir, "db"))
        self.port = free_port()
        self.url = "ldap://127.0.0.1:%d" % self.port
        self.conf = os.path.join(self.dir, "slapd.conf")
        self.ldaps_port = free_port() if tls else None
        tls_lines = self._certificates() if tls else ""
        with open(self.conf, "w") as f:
            f.write(tls_lines + """include /etc/ldap/schema/core.schema
include /etc/ldap/schema/cosine.schema
include /etc/ldap/schema/inetorgperson.schema
include /etc/ldap/schema/nis.schema
modulepath /usr/lib/ldap
moduleload back_mdb
pidfile {d}/slapd.pid
argsfile {d}/slapd.args
database mdb
maxsize 10485760
suffix "{suffix}"
rootdn "{admin}"
rootpw {pw}
directory {d}/db
index objectClass,uid,memberUid,member eq
access to attrs=userPassword by self read by anonymous auth by * none
access to * by * read
""".format(d=self.dir, suffix=SUFFIX, admin=ADMIN_DN, pw=ADMIN_PW))
        data = os.path.join(self.dir, "data.ldif")
        with open(data, "w") as f:
            f.write(ldif)
        subprocess.run(["slapadd", "-q", "-f", self.conf, "-l", data], check=True, capture_output=True, timeout=30)
        self.proc = None

    def _certificates(self):
        d = self.dir
        self.ca_file = os.path.join(d, "ca.pem")

        def ssl(*args):
            subprocess.run(["openssl"] + list(args), check=True, capture_output=True, timeout=60)
        ssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=Test Directory CA",
            "-keyout", os.path.join(d, "ca.key"), "-out", self.ca_file)
        ssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", os.path.join(d, "server.key"),
            "-out", os.path.join(d, "server.csr"))
        with open(os.path.join(d, "san.cnf"), "w") as f:
            f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
        ssl("x509", "-req", "-in", os.path.join(d, "server.csr"), "-CA", self.ca_file, "-CAkey",
            os.path.join(d, "ca.key"), "-CAcreateserial", "-days", "2", "-extfile", os.path.join(d, "san.cnf"),
            "-out", os.path.join(d, "server.pem"))
        return ("TLSCACertificateFile %s\nTLSCertificateFile %s/server.pem\nTLSCertificateKeyFile %s/server.key\n"
                % (self.ca_file, d, d))

    def start(self):
        self.out = open(os.path.join(self.dir, "slapd.out"), "w")
        urls = self.url + "/"
        if self.ldaps_port:
            urls += " ldaps://127.0.0.1:%d/" % self.ldaps_port
        self.proc = subprocess.Popen(["slapd", "-f", self.conf, "-h", urls, "-d", "0"],
                                     stdout=self.out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        wait_port(self.port, seconds=10, proc=self.proc)
        return self

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(10)
        self.proc = None

    def modify(self, ldif, add=False):
        """Applies an LDIF change as the root DN."""
        cmd = ["ldapmodify", "-x", "-H", self.url, "-D", ADMIN_DN, "-w", ADMIN_PW]
        if add:
            cmd.append("-a")
        r = subprocess.run(cmd, input=ldif.encode(), capture_output=True, timeout=30)
        assert r.returncode == 0, r.stderr.decode()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


class Kdc:
    """An MIT KDC for realm TEST.LOCAL with user alice/alicepw and the
    service principal HTTP/proxy.test.local in a keytab. env holds the
    variables a client and the daemon need."""

    REALM = "TEST.LOCAL"
    SERVICE = "HTTP/proxy.test.local"

    def __init__(self, tmpdir):
        for tool in ("krb5kdc", "kdb5_util", "kadmin.local", "kinit"):
            if not shutil.which(tool) and not os.path.exists("/usr/sbin/" + tool):
                raise RuntimeError("%s is missing (scripts/deps test installs it)" % tool)
        self.dir = os.path.join(tmpdir, "krb5")
        os.makedirs(self.dir)
        self.port = free_port()
        self.keytab = os.path.join(self.dir, "http.keytab")
        self.ccache = os.path.join(self.dir, "ccache")
        with open(os.path.join(self.dir, "krb5.conf"), "w") as f:
            f.write("""[libdefaults]
  default_realm = {realm}
  dns_lookup_kdc = false
  dns_lookup_realm = false
  dns_canonicalize_hostname = false
  rdns = false
  udp_preference_limit = 1
[realms]
  {realm} = {{
    kdc = 127.0.0.1:{port}
  }}
[domain_realm]
  .test.local = {realm}
  test.local = {realm}
""".format(realm=self.REALM, port=self.port))
        with open(os.path.join(self.dir, "kdc.conf"), "w") as f:
            f.write("""[kdcdefaults]
  kdc_listen = 127.0.0.1:{port}
  kdc_tcp_listen = 127.0.0.1:{port}
[realms]
  {realm} = {{
    database_name = {d}/principal
    acl_file = {d}/kadm5.acl
    key_stash_file = {d}/stash
    max_life = 10h 0m 0s
    supported_enctypes = aes256-cts-hmac-sha1-96:normal aes128-cts-hmac-sha1-96:normal
  }}
[logging]
  kdc = FILE:{d}/kdc.log
""".format(realm=self.REALM, port=self.port, d=self.dir))
        with open(os.path.join(self.dir, "kadm5.acl"), "w") as f:
            f.write("*/admin@%s *\n" % self.REALM)
        self.env = dict(os.environ, KRB5_CONFIG=os.path.join(self.dir, "krb5.conf"),
                        KRB5_KDC_PROFILE=os.path.join(self.dir, "kdc.conf"), KRB5CCNAME="FILE:" + self.ccache,
                        KRB5_KTNAME="FILE:" + self.keytab)
        self._run(["kdb5_util", "create", "-s", "-r", self.REALM, "-P", "masterpw"])
        self._run(["kadmin.local", "-q", "addprinc -pw alicepw alice"])
        self._run(["kadmin.local", "-q", "addprinc -randkey " + self.SERVICE])
        self._run(["kadmin.local", "-q", "ktadd -k %s %s" % (self.keytab, self.SERVICE)])
        self.proc = None

    def _run(self, cmd, **kw):
        r = subprocess.run(cmd, env=self.env, capture_output=True, timeout=30, **kw)
        assert r.returncode == 0, (cmd, r.stdout, r.stderr)
        return r

    def start(self):
        self.out = open(os.path.join(self.dir, "kdc.out"), "w")
        self.proc = subprocess.Popen(["krb5kdc", "-n"], env=self.env, stdout=self.out, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL)
        wait_port(self.port, seconds=10, proc=self.proc)
        return self

    def kinit(self, user="alice", password="alicepw"):
        self._run(["kinit", user], input=(password + "\n").encode())

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(10)
        self.proc = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
