"""The Python host through quorl-hub with TLS, a client certificate and a
token; certificates made by the openssl command."""
import os
import re
import subprocess

import pytest

import quorl
from conftest import Daemon
from test_host import counter_of

HUB = os.environ.get("QUORL_HUB", "")
TOKEN = "team-token-42"


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


def make_certs(d):
    """A CA, a server certificate for 127.0.0.1, and a client certificate."""
    new_key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    openssl("req", "-x509", *new_key, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
            "-subj", "/CN=Python test CA", cwd=d)
    for name, ext in (("server", "subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n"),
                      ("client", "extendedKeyUsage=clientAuth\n")):
        (d / f"{name}.ext").write_text(ext)
        openssl("req", *new_key, "-keyout", f"{name}.key", "-out", f"{name}.csr",
                "-subj", f"/CN={name}", cwd=d)
        openssl("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                "-CAcreateserial", "-days", "2", "-extfile", f"{name}.ext",
                "-out", f"{name}.pem", cwd=d)


@pytest.fixture
def tls_hub(tmp_path):
    if not HUB or not os.access(HUB, os.X_OK):
        pytest.fail(f"quorl-hub is missing (QUORL_HUB={HUB!r}): run the tests via ctest")
    make_certs(tmp_path)
    (tmp_path / "token").write_text(TOKEN + "\n")
    daemon = Daemon(tmp_path)
    proc = subprocess.Popen([HUB, "--port", "0", "--bind", "127.0.0.1", "--daemon",
                             f"127.0.0.1:{daemon.port}", "--tls-cert", str(tmp_path / "server.pem"),
                             "--tls-key", str(tmp_path / "server.key"),
                             "--client-ca", str(tmp_path / "ca.pem"),
                             "--token-file", str(tmp_path / "token")],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    m = re.search(r"listening on 127\.0\.0\.1:(\d+)", proc.stdout.readline())
    try:
        assert m, "the hub did not start"
        yield int(m.group(1)), tmp_path
    finally:
        proc.terminate()
        proc.wait(5)
        daemon.stop()


def test_connect_with_tls_and_token_reads_every_counter_and_a_wrong_token_is_refused(tls_hub):
    port, d = tls_hub
    tls = dict(tls_ca=str(d / "ca.pem"), tls_cert=str(d / "client.pem"),
               tls_key=str(d / "client.key"))
    with quorl.connect("127.0.0.1", port, timeout=10, token=TOKEN, **tls) as host:
        last = {}
        for p in host.packets(count=500, duration=20):
            c = counter_of(p)
            if p.stream in last:
                assert c == last[p.stream] + 1, (p.name, c, last[p.stream])
            last[p.stream] = c
        assert host.hub
        assert len(last) >= 3
    with pytest.raises(quorl.QuorlError, match="refused the token"):
        with quorl.connect("127.0.0.1", port, timeout=10, token="guess", **tls) as host:
            next(iter(host.packets(count=1, duration=5)))


def test_token_file_is_read_as_the_tools_read_it(tls_hub):
    port, d = tls_hub
    tls = dict(tls_ca=str(d / "ca.pem"), tls_cert=str(d / "client.pem"),
               tls_key=str(d / "client.key"))
    (d / "padded").write_bytes(b" \t" + TOKEN.encode() + b"\r\nsecond line\n")
    with quorl.connect("127.0.0.1", port, timeout=10, token_file=str(d / "padded"), **tls) as host:
        assert next(iter(host.packets(count=1, duration=10))) is not None
        assert host.hub
    for text, why in ((b"\n" + TOKEN.encode() + b"\n", "holds no token"),
                      (b"x" * 4001 + b"\n", "over 4000 bytes"),
                      (b"\xff\xfe\n", "not UTF-8")):
        (d / "bad").write_bytes(text)
        with pytest.raises(quorl.QuorlError, match=why):
            quorl.connect("127.0.0.1", port, token_file=str(d / "bad"), **tls)
    with pytest.raises(ValueError):
        quorl.connect("127.0.0.1", port, token=TOKEN, token_file=str(d / "padded"), **tls)
