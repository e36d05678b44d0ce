"""Real peers for the upgrade tests, all on 127.0.0.1 and started here:
an nginx HTTPS server with a certificate of a test CA, squid proxies with
basic and NTLM authentication, and a small HTTP server that misbehaves on
purpose (truncated bodies, stalls). Also builds signed packages and update
packs."""
import hashlib
import http.server
import os
import shutil
import socket
import socketserver
import subprocess
import threading
import time
import zipfile

SOURCE = os.environ.get("ZORVA_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
BUILD = os.environ.get("ZORVA_BUILD_DIR", os.path.join(SOURCE, "build"))
UTIL = os.environ.get("ZORVA_UTIL", os.path.join(BUILD, "src", "util", "zorva-core-util"))
SIGNING_KEY = os.path.join(SOURCE, "tests", "util", "testdata", "signing_private.pem")
PACK_KEY_FILE = os.path.join(SOURCE, "keys", "updatepack_key.txt")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, proc, timeout=20):
    end = time.time() + timeout
    while time.time() < end:
        if proc.poll() is not None:
            raise RuntimeError("peer exited with %s" % proc.returncode)
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.1)
    raise RuntimeError("peer did not listen on %d" % port)


def run(*args, **kw):
    subprocess.run(list(args), check=True, capture_output=True, **kw)


def make_ca(d):
    """A test CA and a server certificate for 127.0.0.1 signed by it."""
    ca_key, ca = os.path.join(d, "ca.key"), os.path.join(d, "ca.pem")
    key, csr, cert = os.path.join(d, "server.key"), os.path.join(d, "server.csr"), os.path.join(d, "server.pem")
    ext = os.path.join(d, "server.ext")
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca,
        "-days", "2", "-subj", "/CN=zorva test CA")
    run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n")
    run("openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-out", cert,
        "-days", "2", "-extfile", ext)
    return ca, cert, key


def sign(data):
    p = subprocess.run(["openssl", "dgst", "-sha256", "-sign", SIGNING_KEY], input=data, capture_output=True,
                       check=True)
    return p.stdout


def make_zip(entries, stored=False):
    """entries: list of (name, bytes, mode); mode None for defaults."""
    import io
    buf = io.BytesIO()
    method = zipfile.ZIP_STORED if stored else zipfile.ZIP_DEFLATED
    with zipfile.ZipFile(buf, "w", method) as z:
        for name, data, mode in entries:
            info = zipfile.ZipInfo(name, date_time=(2026, 12, 1, 0, 0, 0))
            info.create_system = 3
            info.external_attr = ((mode or 0o100644) & 0xFFFF) << 16
            info.compress_type = method
            z.writestr(info, data)
    return buf.getvalue()


def make_pack(plain, key=None):
    """An update pack: length, IV, AES-256-CBC of the plaintext and filler."""
    if key is None:
        with open(PACK_KEY_FILE) as f:
            key = f.read().strip().encode()
    iv = os.urandom(16)
    filler = 16 - len(plain) % 16
    padded = plain + b"\0" * filler
    enc = subprocess.run(["openssl", "enc", "-aes-256-cbc", "-nopad", "-K", key.hex(), "-iv", iv.hex()],
                         input=padded, capture_output=True, check=True).stdout
    return len(plain).to_bytes(8, "little") + iv + enc


class Nginx:
    """nginx serving `root` over HTTPS on 127.0.0.1."""

    def __init__(self, d, root, cert, key, extra=""):
        self.port = free_port()
        self.dir = d
        self.access_log = os.path.join(d, "nginx-access.log")
        conf = os.path.join(d, "nginx.conf")
        with open(conf, "w") as f:
            f.write("""
daemon off;
master_process off;
user root;
pid %(d)s/nginx.pid;
error_log %(d)s/nginx-error.log;
events { worker_connections 64; }
http {
  access_log %(log)s;
  client_body_temp_path %(d)s/body;
  proxy_temp_path %(d)s/proxy;
  fastcgi_temp_path %(d)s/fastcgi;
  uwsgi_temp_path %(d)s/uwsgi;
  scgi_temp_path %(d)s/scgi;
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:%(port)d ssl;
    ssl_certificate %(cert)s;
    ssl_certificate_key %(key)s;
    root %(root)s;
    location = /getcoreupdate.php {
      if ($args != "full=1&product=zorva-core-linux") { return 400 "wrong query"; }
      try_files /legacy.zip =404;
    }
%(extra)s
  }
}
""" % {"d": d, "log": self.access_log, "port": self.port, "cert": cert, "key": key, "root": root,
       "extra": extra})
        self.proc = subprocess.Popen(["nginx", "-c", conf, "-p", d], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        wait_port(self.port, self.proc)

    def url(self, path):
        return "https://127.0.0.1:%d%s" % (self.port, path)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)


class Squid:
    """squid on 127.0.0.1 with basic (password file) or NTLM (ntlm_fake_auth) authentication."""

    def __init__(self, d, scheme, users=None):
        os.makedirs(d, exist_ok=True)
        os.chmod(d, 0o777)
        self.port = free_port()
        self.access_log = os.path.join(d, "access.log")
        if scheme == "basic":
            pw = os.path.join(d, "passwd")
            with open(pw, "w") as f:
                for user, password in users.items():
                    h = subprocess.run(["openssl", "passwd", "-apr1", password], capture_output=True, text=True,
                                       check=True).stdout.strip()
                    f.write("%s:%s\n" % (user, h))
            os.chmod(pw, 0o644)
            auth = "auth_param basic program /usr/lib/squid/basic_ncsa_auth %s\nauth_param basic children 2\n" % pw
        else:
            auth = "auth_param ntlm program /usr/lib/squid/ntlm_fake_auth\nauth_param ntlm children 2\n"
        conf = os.path.join(d, "squid.conf")
        with open(conf, "w") as f:
            f.write("""
http_port 127.0.0.1:%(port)d
%(auth)s
acl authed proxy_auth REQUIRED
http_access allow authed
http_access deny all
access_log stdio:%(log)s squid
cache_log %(d)s/cache.log
cache_store_log none
pid_filename %(d)s/squid.pid
cache deny all
cache_mem 8 MB
coredump_dir %(d)s
shutdown_lifetime 0 seconds
visible_hostname zorva-test-proxy
dns_v4_first on
""" % {"port": self.port, "auth": auth, "log": self.access_log, "d": d})
        self.proc = subprocess.Popen(["squid", "-N", "-f", conf], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        wait_port(self.port, self.proc)

    def log(self):
        # squid writes its access log lines as requests end.
        try:
            with open(self.access_log) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(15)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


class FaultServer:
    """Plain HTTP on 127.0.0.1: /truncated/... announces more bytes than it
    sends; /stall/... sends its headers and a few bytes, then nothing;
    /drip/... sends two bytes a second; /plain/... sends the whole body.
    Every path asked for is kept in `paths`."""

    def __init__(self, body):
        self.body = body
        self.release = threading.Event()
        self.paths = []
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *a):
                pass

            def do_GET(self):
                outer.paths.append(self.path)
                self.send_response(200)
                self.send_header("Content-Length", str(len(outer.body)))
                self.end_headers()
                if self.path.startswith("/plain/"):
                    self.wfile.write(outer.body)
                    return
                if self.path.startswith("/drip/"):
                    try:
                        for i in range(0, len(outer.body), 2):
                            if outer.release.wait(1):
                                return
                            self.wfile.write(outer.body[i:i + 2])
                            self.wfile.flush()
                    except OSError:
                        pass  # the client gave up
                    return
                if self.path.startswith("/truncated/"):
                    self.wfile.write(outer.body[: len(outer.body) // 2])
                    self.wfile.flush()
                    self.close_connection = True
                    return
                self.wfile.write(outer.body[:100])
                self.wfile.flush()
                outer.release.wait(120)

        class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
            daemon_threads = True

        self.server = Server(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def stop(self):
        self.release.set()
        self.server.shutdown()


class SilentServer:
    """Accepts TCP connections on 127.0.0.1 and never says a word (a TLS
    handshake that never ends)."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.conns = []
        self.stopped = False
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self.stopped:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            self.conns.append(c)

    def url(self, path):
        return "https://127.0.0.1:%d%s" % (self.port, path)

    def stop(self):
        self.stopped = True
        self.sock.close()
        for c in self.conns:
            c.close()


def tree_dirs(root):
    """Every folder below root."""
    return sorted(os.path.relpath(os.path.join(p, d), root) for p, ds, _ in os.walk(root) for d in ds)


def tree_hashes(root):
    """Every file below root with the SHA-256 of its content and its mode."""
    out = {}
    for dirpath, _, files in os.walk(root):
        for name in files:
            p = os.path.join(dirpath, name)
            with open(p, "rb") as f:
                out[os.path.relpath(p, root)] = (hashlib.sha256(f.read()).hexdigest(), os.stat(p).st_mode)
    return out
