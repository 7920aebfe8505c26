#!/usr/bin/env python3
"""A local SMTP server for the contact form test: STARTTLS required, one
account, every accepted message written to a file.

  smtp_server.py HOST PORT CERT KEY USER PASSWORD OUTFILE READYFILE

Runs until it is killed. READYFILE appears once it accepts connections."""

import ssl
import sys
import time

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword


class Handler:
    def __init__(self, out):
        self.out = out
        self.count = 0

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        with open(f"{self.out}.{self.count}", "wb") as f:
            f.write(envelope.original_content)
        with open(f"{self.out}.{self.count}.envelope", "w") as f:
            f.write(envelope.mail_from + "\n" + "\n".join(envelope.rcpt_tos) + "\n")
        return "250 Message accepted for delivery"


def main():
    host, port, cert, key, user, password, out, ready = sys.argv[1:9]
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(cert, key)

    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword)
              and auth_data.login == user.encode()
              and auth_data.password == password.encode())
        # handled=False: the server itself answers a refusal with 535.
        return AuthResult(success=ok, handled=False)

    controller = Controller(Handler(out), hostname=host, port=int(port),
                            tls_context=ctx, require_starttls=True,
                            authenticator=authenticator, auth_required=True)
    controller.start()
    with open(ready, "w") as f:
        f.write("ready\n")
    try:
        while True:
            time.sleep(3600)
    finally:
        controller.stop()


if __name__ == "__main__":
    main()
