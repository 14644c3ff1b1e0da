#!/usr/bin/python3
"""A loopback web enrolment service for the test certificate request.

POST /certsrv/certfnsh.asp takes the form field CertRequest, signs the request with the
test CA through the openssl program and answers a page that links the certificate;
GET /certsrv/certnew.cer?ReqID=<n>&Enc=b64 answers the PEM certificate.
--empty N answers the first N submissions with an empty page. Each submission adds a line
to attempts.log. Prints "PORT <n>" once it listens.
"""
import argparse
import http.server
import os
import subprocess
import sys
import urllib.parse


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True)
    ap.add_argument("--ca-cert", required=True)
    ap.add_argument("--ca-key", required=True)
    ap.add_argument("--empty", type=int, default=0)
    ap.add_argument("--page", default="")
    args = ap.parse_args()
    sys.stderr = open(os.path.join(args.dir, "server.log"), "a")
    state = {"submissions": 0, "next": 7}

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *a):
            pass

        def reply(self, body, ctype="text/html"):
            data = body.encode()
            self.send_response(200)
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def do_POST(self):
            if self.path != "/certsrv/certfnsh.asp":
                self.send_error(404)
                return
            body = self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode()
            state["submissions"] += 1
            with open(os.path.join(args.dir, "attempts.log"), "a") as f:
                f.write(self.headers.get("Content-Type", "") + "\n")
            if state["submissions"] <= args.empty:
                self.reply("")
                return
            if args.page:
                self.reply(args.page)
                return
            form = urllib.parse.parse_qs(body, keep_blank_values=True)
            req_id = state["next"]
            state["next"] += 1
            csr = os.path.join(args.dir, "req%d.csr" % req_id)
            with open(csr, "w") as f:
                f.write(form["CertRequest"][0])
            with open(os.path.join(args.dir, "form%d.txt" % req_id), "w") as f:
                f.write(body)
            subprocess.run(["openssl", "x509", "-req", "-in", csr, "-CA", args.ca_cert, "-CAkey", args.ca_key,
                            "-days", "1", "-out", os.path.join(args.dir, "cert%d.pem" % req_id)],
                           check=True, capture_output=True)
            self.reply('<html><a href="certnew.cer?ReqID=%d&amp;Enc=b64">Download</a></html>' % req_id)

        def do_GET(self):
            url = urllib.parse.urlparse(self.path)
            query = urllib.parse.parse_qs(url.query)
            if url.path != "/certsrv/certnew.cer" or query.get("Enc") != ["b64"]:
                self.send_error(404)
                return
            path = os.path.join(args.dir, "cert%s.pem" % int(query["ReqID"][0]))
            if not os.path.exists(path):
                self.send_error(404)
                return
            with open(path) as f:
                self.reply(f.read(), "application/pkix-cert")

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    sys.stdout.write("PORT %d\n" % server.server_address[1])
    sys.stdout.flush()
    server.serve_forever()


if __name__ == "__main__":
    main()
