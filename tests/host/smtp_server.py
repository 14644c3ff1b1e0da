#!/usr/bin/python3
"""A loopback SMTP server for the log-mail tests (aiosmtpd).

Prints "PORT <n>" once it listens. Every message received is stored in --dir as
msg<N>.json: envelope sender and recipients, headers, text parts and attachments (Base64),
parsed with Python's own e-mail parser. Every authentication attempt adds a line to
auth.log.
"""
import argparse
import asyncio
import base64
import email
import email.policy
import json
import os
import ssl
import sys
import warnings

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True)
    ap.add_argument("--tls", choices=["none", "starttls", "implicit"], default="none")
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--user", default="")
    ap.add_argument("--password", default="")
    ap.add_argument("--fail-data", action="store_true")
    args = ap.parse_args()
    sys.stderr = open(os.path.join(args.dir, "server.log"), "a")
    count = [0]
    warnings.simplefilter("ignore")

    class Handler:
        async def handle_DATA(self, server, session, envelope):
            if args.fail_data:
                return "554 5.6.0 Message rejected"
            msg = email.message_from_bytes(envelope.original_content, policy=email.policy.default)
            parts = []
            for part in msg.walk():
                if part.is_multipart():
                    continue
                parts.append({
                    "type": part.get_content_type(),
                    "filename": part.get_filename(),
                    "disposition": part.get_content_disposition(),
                    "data": base64.b64encode(part.get_payload(decode=True) or b"").decode(),
                })
            structure = [p.get_content_type() for p in msg.walk()]
            count[0] += 1
            record = {
                "mail_from": envelope.mail_from,
                "rcpt_tos": envelope.rcpt_tos,
                "subject": str(msg["Subject"]),
                "from": str(msg["From"]),
                "to": str(msg["To"]),
                "x_mailer": str(msg["X-Mailer"]),
                "structure": structure,
                "parts": parts,
                "tls": server.transport.get_extra_info("cipher") is not None,
            }
            tmp = os.path.join(args.dir, "msg%d.tmp" % count[0])
            with open(tmp, "w") as f:
                json.dump(record, f)
            os.rename(tmp, os.path.join(args.dir, "msg%d.json" % count[0]))
            return "250 2.0.0 Message accepted"

    def authenticator(server, session, envelope, mechanism, auth_data):
        with open(os.path.join(args.dir, "auth.log"), "a") as f:
            f.write("%s tls=%s\n" % (mechanism, server.transport.get_extra_info("cipher") is not None))
        ok = (isinstance(auth_data, LoginPassword) and auth_data.login.decode() == args.user
              and auth_data.password.decode() == args.password)
        return AuthResult(success=ok, handled=False)

    context = None
    if args.tls != "none":
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(args.cert, args.key)

    def factory():
        return SMTP(Handler(), hostname="testmail.localhost",
                    tls_context=context if args.tls == "starttls" else None,
                    authenticator=authenticator, auth_require_tls=False,
                    auth_required=bool(args.user))

    async def run():
        loop = asyncio.get_running_loop()
        server = await loop.create_server(factory, "127.0.0.1", 0,
                                          ssl=context if args.tls == "implicit" else None)
        port = server.sockets[0].getsockname()[1]
        sys.stdout.write("PORT %d\n" % port)
        sys.stdout.flush()
        await server.serve_forever()

    asyncio.run(run())


if __name__ == "__main__":
    main()
