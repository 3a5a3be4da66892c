#!/usr/bin/env python3
"""Regenerates the seed corpora and dictionaries under fuzz/ from the tests' own inputs.

String literals of the packages' *_test.cpp files (adjacent literals joined, escapes resolved)
are sorted into the targets whose format they match; binary formats and certificates get
seeds built here in the same shapes the tests use. Dictionaries of the JSON targets are the
member names and short string values found in their seeds. Run from the repository root;
it only adds files (named by content hash), so hand-added seeds stay.
"""
import base64, hashlib, json, os, re, struct, subprocess, sys, tempfile

ROOT = os.getcwd()
SEP = b"\xff\xfe"

def literals(path):
    src = open(path, encoding="utf-8").read()
    out, i, cur, last_end = [], 0, None, 0
    pat = re.compile(r'R"([^(\s]*)\(|"|//[^\n]*|/\*.*?\*/|\'(?:\\.|[^\\\'])\'', re.S)
    while True:
        m = pat.search(src, i)
        if not m:
            break
        tok = m.group(0)
        if tok.startswith("//") or tok.startswith("/*") or tok.startswith("'"):
            i = m.end()
            continue
        gap = src[last_end:m.start()]
        if tok.startswith("R"):
            delim = ")" + m.group(1) + '"'
            end = src.index(delim, m.end())
            val = src[m.end():end].encode()
            i = end + len(delim)
        else:
            j = m.end()
            buf = bytearray()
            while src[j] != '"':
                c = src[j]
                if c == "\\":
                    n = src[j + 1]
                    simple = {"n": 10, "t": 9, "r": 13, "\\": 92, '"': 34, "'": 39, "0": 0, "a": 7, "b": 8, "f": 12, "v": 11}
                    if n == "x":
                        h = re.match(r"[0-9a-fA-F]+", src[j + 2:]).group(0)
                        buf.append(int(h, 16) & 0xFF)
                        j += 2 + len(h)
                        continue
                    if n == "u":
                        buf += chr(int(src[j + 2:j + 6], 16)).encode()
                        j += 6
                        continue
                    if n in "01234567" and n != "0" or (n == "0" and src[j + 2] in "01234567"):
                        o = re.match(r"[0-7]{1,3}", src[j + 1:]).group(0)
                        buf.append(int(o, 8) & 0xFF)
                        j += 1 + len(o)
                        continue
                    buf.append(simple.get(n, ord(n)))
                    j += 2
                    continue
                buf += c.encode()
                j += 1
            val = bytes(buf)
            i = j + 1
        if cur is not None and gap.strip() == "":
            cur += val
        else:
            if cur is not None:
                out.append(cur)
            cur = val
        last_end = i
    if cur is not None:
        out.append(cur)
    return out

def tests(*names):
    vals = []
    for n in names:
        p = os.path.join(ROOT, n)
        if os.path.exists(p):
            vals += literals(p)
    return vals

def save(target, data):
    d = os.path.join(ROOT, "fuzz", "corpus", target)
    os.makedirs(d, exist_ok=True)
    name = hashlib.sha1(data).hexdigest()
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)

def save_all(target, items, limit=300):
    seen = set()
    for x in items:
        if x in seen or len(x) > 65536:
            continue
        seen.add(x)
        save(target, x)
        if len(seen) >= limit:
            break

def is_obj(x):
    return x.lstrip().startswith(b"{")

def dictionary(target, extra=()):
    d = os.path.join(ROOT, "fuzz", "corpus", target)
    words = set(extra)
    for f in os.listdir(d):
        for m in re.finditer(rb'"([A-Za-z0-9_.\-/:]{1,24})"', open(os.path.join(d, f), "rb").read()):
            words.add(b'"' + m.group(1) + b'"')
    os.makedirs(os.path.join(ROOT, "fuzz", "dict"), exist_ok=True)
    with open(os.path.join(ROOT, "fuzz", "dict", target + ".dict"), "wb") as out:
        out.write(b"# Member names and values seen in the seeds (fuzz/harvest_corpus.py).\n")
        for w in sorted(words):
            esc = "".join(chr(b) if 32 <= b < 127 and b not in (34, 92) else "\\x%02X" % b for b in w)
            out.write(('"' + esc + '"\n').encode())

K = "src/kep/"
JSON_TOKENS = [b"{", b"}", b"[", b"]", b":", b",", b"true", b"false", b"null", b"\\u0000", b"\\ud800",
               b"\\\"", b"1e308", b"-0", b"0.5", b"9007199254740991", b"9007199254740992", b"1E+2"]

# Signalling messages, control, clipboard, session bodies, envelopes.
msgs = [x for x in tests(K + "messages_test.cpp", K + "account_test.cpp", K + "beacon_test.cpp",
                         K + "auth_test.cpp", K + "msgcodec_test.cpp") if x.startswith(b'{"t":')]
save_all("kep_messages", msgs)
ctl = [x for x in tests(K + "control_test.cpp", K + "control_msgs_test.cpp", K + "control_files_test.cpp",
                        K + "control_cursor_test.cpp", K + "control_overlay_test.cpp") if x.startswith(b'{"t":')]
save_all("kep_control", ctl)
clip = [x for x in tests(K + "clipboard_test.cpp") if x.startswith(b'{"t":')]
save_all("kep_clipboard", clip + [SEP.join(clip[i:i + 3]) for i in range(0, len(clip), 3)])
SESSION_TYPES = ["session.request", "session.accept", "session.reject", "session.cancel", "session.end",
                 "sdp.offer", "sdp.answer", "ice.candidate", "ice.done"]
bodies = [x for x in tests(K + "session_test.cpp", K + "verify_test.cpp", K + "rules_test.cpp") if is_obj(x)]
sess = []
for b in bodies:
    for t in SESSION_TYPES:
        key = t.split(".")[1]
        if key.encode() in b or len(sess) < 40:
            sess.append(t.encode() + SEP + b)
save_all("kep_session", sess)
save_all("kep_verify", sess[:150] + [x for x in tests(K + "envelope_test.cpp", K + "verify_test.cpp") if is_obj(x)])
save_all("kep_envelope", [x for x in tests(K + "envelope_test.cpp", K + "verify_test.cpp", K + "replay_test.cpp") if is_obj(x)])
allj = [x for x in tests(*[K + f for f in os.listdir(K) if f.endswith("_test.cpp")]) if x[:1] in (b"{", b"[")]
save_all("kep_jcs", [x for x in tests(K + "jcs_test.cpp")] + allj, limit=400)

# SDP: the shapes of the tests, with one fingerprint at session level, in every media section, or both.
fp = ":".join("%02X" % b for b in hashlib.sha256(b"cert").digest())
head = "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
video = "m=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\n"
data = "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
attr = "a=fingerprint:sha-256 " + fp + "\r\n"
for s in [head + attr + video + data, head + video + attr + data + attr, head + attr + video + attr,
          (head + attr + video).replace("\r\n", "\n"), head + "a=fingerprint:sha-1 AB:CD\r\n" + video]:
    save("kep_sdp", s.encode())
save_all("kep_sdp", [x for x in tests(K + "sdp_test.cpp") if b"=" in x and len(x) > 4])

# Input events: one message of every type, and all of them back to back.
ev = [bytes([1, 0]) + struct.pack("<HH", 100, 200), bytes([2, 0, 1]), bytes([3]) + struct.pack("<hh", -120, 120),
      bytes([4]) + struct.pack("<H", 4) + bytes([1]), bytes([5]) + struct.pack("<H", 5) + "héllo".encode()[:5],
      bytes([6]), bytes([7, 0, 1]) + struct.pack("<HH", 1, 2), bytes([8, 7])]
for e in ev:
    save("kep_input", e)
save("kep_input", b"".join(ev))

# Certificates: an Ed25519 Device CA and a device leaf in the profile's shape, made with openssl.
tmp = tempfile.mkdtemp()
def ossl(*args):
    subprocess.run(["openssl", *args], cwd=tmp, check=True, capture_output=True)
ossl("genpkey", "-algorithm", "ed25519", "-out", "ca.key")
ossl("req", "-x509", "-new", "-key", "ca.key", "-subj", "/CN=Kestrova Device CA 1", "-days", "3650",
     "-addext", "basicConstraints=critical,CA:TRUE,pathlen:0", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
     "-outform", "DER", "-out", "ca.der")
ossl("x509", "-inform", "DER", "-in", "ca.der", "-out", "ca.pem")
ossl("genpkey", "-algorithm", "ed25519", "-out", "leaf.key")
ossl("req", "-new", "-key", "leaf.key", "-subj", "/CN=123-456-786", "-out", "leaf.csr")
with open(os.path.join(tmp, "ext"), "w") as f:
    f.write("basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
            "extendedKeyUsage=clientAuth\nsubjectAltName=URI:kep://device/123456786\n")
ossl("x509", "-req", "-in", "leaf.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-days", "30",
     "-extfile", "ext", "-set_serial", "7", "-outform", "DER", "-out", "leaf.der")
ossl("x509", "-inform", "DER", "-in", "leaf.der", "-out", "leaf.pem")
ossl("pkey", "-in", "leaf.key", "-pubout", "-out", "leaf.pub")
rd = lambda n: open(os.path.join(tmp, n), "rb").read()
save("crypto_der", rd("ca.der")); save("crypto_der", rd("leaf.der"))
save("kep_cert", rd("leaf.der") + SEP + rd("ca.der")); save("kep_cert", rd("leaf.der") + SEP + rd("ca.der") + SEP + rd("ca.der"))
save("crypto_pem", rd("leaf.pem") + rd("ca.pem")); save("crypto_pem", rd("leaf.pub"))
save("crypto_pem", b"-----BEGIN X-----\r\nAAAA\r\n-----END X-----\r\n")

# Transparency log documents (first byte: 0 head, 1 inclusion, 2 consistency).
b64 = lambda b: base64.urlsafe_b64encode(b).rstrip(b"=").decode()
h = [hashlib.sha256(bytes([i])).digest() for i in range(4)]
sth = {"tree_size": 5, "timestamp": 1700000000000, "root_hash": b64(h[0]), "signature": b64(bytes(64))}
save("kep_tlog", b"\x00" + json.dumps(sth, separators=(",", ":")).encode())
save("kep_tlog", b"\x01" + json.dumps({"leaf_index": 3, "audit_path": [b64(x) for x in h[1:]], "sth": sth}).encode())
save("kep_tlog", b"\x02" + json.dumps({"first": 3, "second": 7, "proof": [b64(x) for x in h]}).encode())

# Identity files.
pins = struct.pack(">I", 2) + b"123456786" + bytes(range(32)) + b"987654329" + bytes(32)
save("identity_pins", pins); save("identity_pins", struct.pack(">I", 0))
save_all("identity_trust", [x for x in tests("src/identity/trust_test.cpp") if is_obj(x)] + [json.dumps({
    "binding": {"peer_id": "123456786", "key": base64.b64encode(bytes(32)).decode(), "name": "Alice",
                "rights": ["screen.view"], "created_ms": 1, "expires_ms": 2, "enabled": True},
    "pending": [{"sid": "abc", "peer_id": "123456786", "name": "Alice", "start_ms": 1, "end_ms": 2,
                 "rights": None, "files": 3}], "dropped": 0}).encode()])
save("identity_tloghead", json.dumps({"heads": {"log.example.net": sth, "k2": {"x": 1.5}}}).encode())
save_all("identity_tloghead", [x for x in tests("src/identity/tloghead_test.cpp") if is_obj(x)])
save("identity_certfile", json.dumps({"v": 1, "id": "123456786", "chain": [b64(rd("leaf.der")), b64(rd("ca.der"))],
                                      "renew_after": 1700000000000, "ephemeral": True}).encode())
save_all("identity_certfile", [x for x in tests("src/identity/device_test.cpp", "src/identity/renew_test.cpp") if is_obj(x)])
save("identity_keystore", b"\x01" + bytes(range(32)) + b"the secret")
save("identity_keystore", b"\x00KEKD\x01" + bytes(70))

# HTTP and WebSocket (first byte: largest read and options).
save_all("net_http_request", [b"\x00" + x for x in [
    b"GET /?a=b HTTP/1.1\r\nHost: x\r\n\r\n",
    b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhelloGET /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
    b"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
    b"GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
    b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n\x81\x85\x01\x02\x03\x04ig`hn\x88\x80\x00\x00\x00\x00"]])
save_all("net_http_response", [b"\x00" + x for x in [
    b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
    b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
    b"HTTP/1.1 429 Too Many Requests\r\nRetry-After: 3\r\nConnection: close\r\n\r\nslow down",
    b"HTTP/1.0 301 Moved\r\nLocation: /y\r\n\r\n"]])
save_all("net_websocket", [b"\x00\x81\x05hello\x89\x00\x82\x02\x01\x02\x88\x02\x03\xe8",
                           b"\x00\x01\x03hel\x80\x02lo", b"\x01\x81\x85\x01\x02\x03\x04ig`hn",
                           b"\x00\x82\x7e\x00\x04" + bytes(4), b"\x00\x88\x00"])

for t in ["kep_jcs", "kep_messages", "kep_control", "kep_clipboard", "kep_session", "kep_verify", "kep_envelope",
          "kep_tlog", "identity_trust", "identity_tloghead", "identity_certfile"]:
    dictionary(t, JSON_TOKENS)
open(os.path.join(ROOT, "fuzz", "dict", "net_http_request.dict"), "w").write(
    "# HTTP request keywords.\n" + "".join('"%s"\n' % w for w in [
        "GET ", "POST ", "HEAD ", " HTTP/1.1\\x0D\\x0A", "HTTP/1.0", "\\x0D\\x0A", "Host: ", "Content-Length: ",
        "Transfer-Encoding: chunked", "Connection: close", "Connection: keep-alive", "Connection: Upgrade",
        "Upgrade: websocket", "Sec-WebSocket-Key: ", "Sec-WebSocket-Version: 13", "Expect: 100-continue", "/ws", "?"]))
open(os.path.join(ROOT, "fuzz", "dict", "net_http_response.dict"), "w").write(
    "# HTTP response keywords.\n" + "".join('"%s"\n' % w for w in [
        "HTTP/1.1 ", "HTTP/1.0 ", "200 OK", "204 No Content", "304", "\\x0D\\x0A", "Content-Length: ",
        "Transfer-Encoding: chunked", "Connection: close", "Retry-After: ", "0\\x0D\\x0A\\x0D\\x0A", ";ext=1"]))
open(os.path.join(ROOT, "fuzz", "dict", "kep_sdp.dict"), "w").write(
    "# SDP keywords.\n" + "".join('"%s"\n' % w for w in [
        "a=fingerprint:", "sha-256 ", "SHA-256 ", "sha-1 ", "m=video ", "m=application ", "m=audio ",
        "\\x0D\\x0A", "v=0", "a=setup:actpass", ":AB"]))
print("corpus:", {t: len(os.listdir(os.path.join(ROOT, "fuzz", "corpus", t))) for t in sorted(os.listdir(os.path.join(ROOT, "fuzz", "corpus")))})
