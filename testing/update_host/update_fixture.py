"""The update host for Python tests (standard library, openssl and minisign).

    host = UpdateFixture(work_dir)        # a test authority, a key pair, the host
    host.publish("same.json", "1.0.128")  # a manifest naming the installer
    host.url("plain/same.json"); host.public_key; host.ca_file; host.close()

Keys and certificates are made for the run; nothing is kept.
"""
import base64
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def _run(argv, **kwargs):
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, **kwargs)


class UpdateFixture:
    def __init__(self, work, installer_size=1 << 20):
        self.work = work
        self.root = os.path.join(work, "root")
        os.makedirs(self.root, exist_ok=True)
        self.ca_file = os.path.join(work, "ca.pem")
        key, cert = os.path.join(work, "server.key"), os.path.join(work, "server.pem")
        ext = os.path.join(work, "server.ext")
        with open(ext, "w") as out:
            out.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        _run(["openssl", "req", "-x509"] + ec + ["-keyout", os.path.join(work, "ca.key"), "-out", self.ca_file,
             "-days", "2", "-subj", "/CN=Update Fixture CA", "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign"])
        _run(["openssl", "req"] + ec + ["-keyout", key, "-out", os.path.join(work, "server.csr"),
             "-subj", "/CN=127.0.0.1"])
        _run(["openssl", "x509", "-req", "-in", os.path.join(work, "server.csr"), "-CA", self.ca_file,
              "-CAkey", os.path.join(work, "ca.key"), "-CAcreateserial", "-out", cert, "-days", "2",
              "-extfile", ext])
        self._secret = os.path.join(work, "update.key")
        pub = os.path.join(work, "update.pub")
        _run(["minisign", "-G", "-W", "-p", pub, "-s", self._secret])
        with open(pub, "rb") as inp:
            self.public_key = base64.b64encode(inp.read()).decode()
        self.installer = os.path.join(self.root, "installer")
        with open(self.installer, "wb") as out:
            out.write(os.urandom(installer_size))
        self.record = os.path.join(work, "requests.jsonl")
        self._process = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "update_host.py"), "--cert", cert, "--key", key, "--root", self.root,
             "--record", self.record],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
        # The host binds a port of the system's choosing and prints it once
        # it listens (no other test can take it in between).
        line = self._process.stdout.readline()
        if not line.strip():
            self.close()
            raise RuntimeError("the update host did not come up")
        self.port = int(line)

    def url(self, path):
        return "https://127.0.0.1:%d/%s" % (self.port, path)

    def publish(self, name, version, mode="plain"):
        """A manifest offering the installer as served in `mode` (see update_host.py)."""
        signature = os.path.join(self.work, "installer.minisig")
        _run(["minisign", "-S", "-s", self._secret, "-m", self.installer, "-x", signature,
              "-t", "orvalinde launcher " + version])
        with open(signature, "rb") as inp:
            entry = {"url": self.url(mode + "/installer"), "signature": base64.b64encode(inp.read()).decode()}
        with open(os.path.join(self.root, name), "w") as out:
            json.dump({"version": version, "platforms": {"linux-x86_64": entry}}, out)

    def requested(self):
        try:
            with open(self.record) as inp:
                return [json.loads(line)["path"] for line in inp]
        except FileNotFoundError:
            return []

    def config(self, manifest):
        """launcher.config.json's update settings for this host."""
        return {"updateEndpoint": self.url("plain/" + manifest), "updatePublicKey": self.public_key,
                "trustedCaFile": self.ca_file}

    def close(self):
        if self._process.poll() is None:
            self._process.terminate()
            self._process.wait()
        self._process.stdout.close()
