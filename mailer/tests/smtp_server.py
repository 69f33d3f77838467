"""A loopback SMTP server for the mail tests, on aiosmtpd.

Listens on 127.0.0.1 (port 0: one the system picks), prints "port N" on
standard output once it accepts connections, and keeps every mail it takes
as DIR/NNNNNN.eml (the bytes received) and DIR/NNNNNN.txt (what a receiver
reads: the envelope, every header decoded, the text body and the
attachments), both written before the mail is acknowledged. Values in the
.txt file have backslash, CR and LF written as \\\\, \\r and \\n; attachment
data is hexadecimal.

It ends at SIGTERM and when its standard input ends, which the test
process holds open: a test that dies leaves no server behind.

--fd N serves the socket N (bound by the test, not yet listening) in place
of a new one, so that a port the test reserved is taken over without a gap.

--tls offers STARTTLS with a self-signed certificate made for the run
(which no client should trust).

--mode refuse answers every RCPT with 554, tempfail with 451; discard
takes every mail and keeps none (for benchmarks).
"""
import argparse
import asyncio
import asyncio.selector_events
import email
import email.policy
import os
import signal
import socket
import ssl
import subprocess
import sys

from aiosmtpd.smtp import SMTP


def escaped(text):
    return text.replace("\\", "\\\\").replace("\r", "\\r").replace("\n", "\\n")


def write_whole(path, data):
    temp = path + ".tmp"
    with open(temp, "wb") as f:
        f.write(data)
    os.rename(temp, path)


class Keeper:
    def __init__(self, directory, mode):
        self.directory = directory
        self.mode = mode
        self.count = 0

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if self.mode == "refuse":
            return "554 5.7.1 Refused by the test"
        if self.mode == "tempfail":
            return "451 4.3.0 Try again later"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        if self.mode == "discard":
            return "250 OK"
        base = os.path.join(self.directory, "%06d" % self.count)
        data = envelope.original_content
        write_whole(base + ".eml", data)
        message = email.message_from_bytes(data, policy=email.policy.default)
        lines = ["from " + escaped(envelope.mail_from)]
        lines += ["to " + escaped(r) for r in envelope.rcpt_tos]
        lines += ["header %s: %s" % (escaped(k), escaped(str(v))) for k, v in message.items()]
        body = message.get_body(("plain",))
        if body is not None:
            lines.append("body " + escaped(body.get_content().replace("\r\n", "\n")))
        for part in message.iter_attachments():
            if part is body:
                continue
            lines.append("attachment %s %s" % (escaped(part.get_filename() or ""),
                                               part.get_content().hex()))
        write_whole(base + ".txt", ("\n".join(lines) + "\n").encode("utf-8"))
        return "250 OK kept as %06d" % self.count


# Reads of 256 KiB (asyncio's default) are allocated and unmapped for every
# command line, which on a busy virtual machine costs more than the whole
# session; SMTP lines are short.
asyncio.selector_events._SelectorSocketTransport.max_size = 16 * 1024


def self_signed_context(directory):
    key, cert = os.path.join(directory, "key.pem"), os.path.join(directory, "cert.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                    "-subj", "/CN=localhost", "-keyout", key, "-out", cert],
                   check=True, capture_output=True)
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(cert, key)
    return context


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("directory")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--fd", type=int)
    parser.add_argument("--tls", action="store_true")
    parser.add_argument("--mode", choices=["accept", "refuse", "tempfail", "discard"], default="accept")
    args = parser.parse_args()
    keeper = Keeper(args.directory, args.mode)
    tls_context = self_signed_context(args.directory) if args.tls else None
    loop = asyncio.get_running_loop()
    factory = lambda: SMTP(keeper, hostname="localhost", enable_SMTPUTF8=True,
                           decode_data=False, tls_context=tls_context)
    if args.fd is not None:
        server = await loop.create_server(factory, sock=socket.socket(fileno=args.fd))
    else:
        server = await loop.create_server(factory, host="127.0.0.1", port=args.port)
    stop = asyncio.Event()
    loop.add_signal_handler(signal.SIGTERM, stop.set)
    loop.add_reader(sys.stdin.fileno(), lambda: os.read(sys.stdin.fileno(), 4096) or stop.set())
    print("port %d" % server.sockets[0].getsockname()[1], flush=True)
    await stop.wait()
    server.close()


if __name__ == "__main__":
    asyncio.run(main())
