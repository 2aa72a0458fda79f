#!/usr/bin/env python3
"""A local stand-in for an NF-e authorizer's status service.

HTTPS on one address for every authorizer host (the server certificate names them all), a
client certificate required and verified against the given client CA. The answer is chosen by
the scenario given on the command line, for all hosts or for one host (by TLS server name).
Every request is appended to the record file as one JSON line: what arrived on the wire
(request line, raw header lines, body), the client certificate, the TLS server name, and the
/tmp/nfe* files as they were while the request was being answered (the check waits for the
answer, so its credentials file still exists then).

Python standard library only. Prints "ready" on standard output once it listens.
"""

import argparse
import base64
import glob
import http.server
import json
import os
import ssl
import stat
import sys
import time

SOAP_NS = "http://www.w3.org/2003/05/soap-envelope"
NFE_NS = "http://www.portalfiscal.inf.br/nfe"
WSDL_NS = NFE_NS + "/wsdl/NFeStatusServico4"

MOTIVO_OK = "Serviço em Operação"
MOTIVO_PAUSED = "Serviço Paralisado Momentaneamente (curto prazo)"
MOTIVO_REDIRECT = "Redirecionado para outro endereço"
MOTIVO_BLOCKED = "Rejeição: Consumo Indevido"
TMED = 3
REDIRECT_TARGET = "/redirected"
# Where the split answer is cut: inside the name of the result element's end tag.
SPLIT_MARK = "</nfeStatusServ"


def status_answer(wrapper, cstat, motivo, tmed=None, cuf="35"):
    """A status answer as the authorizers send it, on one line, result element named wrapper."""
    tmed_element = "" if tmed is None else f"<tMed>{tmed}</tMed>"
    return (
        '<?xml version="1.0" encoding="utf-8"?>'
        f'<soap:Envelope xmlns:soap="{SOAP_NS}" '
        'xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" '
        'xmlns:xsd="http://www.w3.org/2001/XMLSchema">'
        f'<soap:Body><{wrapper} xmlns="{WSDL_NS}">'
        f'<retConsStatServ versao="4.00" xmlns="{NFE_NS}">'
        "<tpAmb>1</tpAmb><verAplic>SP_NFE_PL009_V4</verAplic>"
        f"<cStat>{cstat}</cStat><xMotivo>{motivo}</xMotivo><cUF>{cuf}</cUF>"
        f"<dhRecbto>2024-03-05T10:15:02-03:00</dhRecbto>{tmed_element}"
        f"</retConsStatServ></{wrapper}></soap:Body></soap:Envelope>"
    )


# The split answer spreads over four lines, so that the reader's line count shows in its error.
SPLIT_BODY = (
    '<?xml version="1.0" encoding="utf-8"?>\r\n'
    f'<soap:Envelope xmlns:soap="{SOAP_NS}"><soap:Body>\r\n'
    f'<nfeStatusServicoNFResult xmlns="{WSDL_NS}"><retConsStatServ versao="4.00" '
    f'xmlns="{NFE_NS}"><tpAmb>1</tpAmb><cStat>107</cStat><xMotivo>{MOTIVO_OK}</xMotivo>'
    "</retConsStatServ>\r\n"
    "</nfeStatusServicoNFResult></soap:Body></soap:Envelope>\r\n"
)

SOAP_FAULT = (
    '<?xml version="1.0" encoding="utf-8"?>'
    f'<soap:Envelope xmlns:soap="{SOAP_NS}"><soap:Body><soap:Fault>'
    "<soap:Code><soap:Value>soap:Receiver</soap:Value></soap:Code>"
    '<soap:Reason><soap:Text xml:lang="en">Server was unable to process request. '
    "---&gt; Object reference not set to an instance of an object.</soap:Text></soap:Reason>"
    "<soap:Detail /></soap:Fault></soap:Body></soap:Envelope>"
)

HTML_PAGE = (
    "<!DOCTYPE html>\r\n<html>\r\n<head><title>503 Service Temporarily Unavailable</title>"
    "</head>\r\n<body>\r\n<center><h1>503 Service Temporarily Unavailable</h1></center>\r\n"
    "<hr><center>nginx</center>\r\n</body>\r\n</html>\r\n"
)

SOAP_TYPE = "application/soap+xml; charset=utf-8"

# The padded answer: an ordinary status answer with about 200 kB of other elements before the
# result, all of which the check must read past.
PADDED_BODY = status_answer("nfeResultMsg", 107, MOTIVO_OK, TMED).replace(
    "<soap:Body>",
    "<soap:Body>" + "".join(f"<Aviso n=\"{i}\">{'-' * 180}</Aviso>\r\n" for i in range(1000)),
)
# The oversized answer: 16 MiB announced and sent in blocks until the client stops reading.
HUGE_SIZE = 16 * 1024 * 1024
HUGE_BLOCK = b"<Aviso>" + b"-" * (64 * 1024 - 15) + b"</Aviso>"

# scenario -> (HTTP status, content type, body, extra headers)
SCENARIOS = {
    "ok": (200, SOAP_TYPE, status_answer("nfeStatusServicoNFResult", 107, MOTIVO_OK, TMED), []),
    "ok-no-tmed": (200, SOAP_TYPE, status_answer("nfeResultMsg", 107, MOTIVO_OK), []),
    "fault": (500, SOAP_TYPE, SOAP_FAULT, []),
    "paused": (200, SOAP_TYPE, status_answer("nfeResultMsg", 108, MOTIVO_PAUSED, 1), []),
    # cStat 656: the client asked too often and is refused for a while.
    "blocked": (200, SOAP_TYPE, status_answer("nfeResultMsg", 656, MOTIVO_BLOCKED), []),
    "split": (200, SOAP_TYPE, SPLIT_BODY, []),
    "html": (503, "text/html", HTML_PAGE, []),
    "empty": (200, SOAP_TYPE, "", []),
    "redirect": (
        302,
        SOAP_TYPE,
        status_answer("nfeResultMsg", 108, MOTIVO_REDIRECT),
        [("Location", REDIRECT_TARGET)],
    ),
    # No answer for a long time: the check is still waiting when it is ended from outside.
    "hang": (200, SOAP_TYPE, status_answer("nfeResultMsg", 107, MOTIVO_OK, TMED), []),
    # Content-Length promises more than is sent before the connection is closed.
    "cut": (200, SOAP_TYPE, status_answer("nfeResultMsg", 107, MOTIVO_OK, TMED), []),
    # The header is sent, then nothing for a long time.
    "stall": (200, SOAP_TYPE, status_answer("nfeResultMsg", 107, MOTIVO_OK, TMED), []),
    "huge": (200, SOAP_TYPE, "", []),
    "padded": (200, SOAP_TYPE, PADDED_BODY, []),
}


def credentials_files():
    """The check's credentials files as they are now: path, mode bits, owner, content."""
    found = []
    for path in sorted(glob.glob("/tmp/nfe*")):
        try:
            info = os.lstat(path)
            with open(path, "rb") as f:
                content = f.read()
        except OSError as e:
            found.append({"path": path, "error": str(e)})
            continue
        found.append(
            {
                "path": path,
                "mode": stat.S_IMODE(info.st_mode),
                "regular": stat.S_ISREG(info.st_mode),
                "uid": info.st_uid,
                "content": base64.b64encode(content).decode(),
            }
        )
    return found


class RecordingReader:
    """Passes reads through and keeps the header lines exactly as they arrived."""

    def __init__(self, inner):
        self.inner = inner
        self.lines = []

    def readline(self, *args):
        line = self.inner.readline(*args)
        self.lines.append(line)
        return line

    def __getattr__(self, name):
        return getattr(self.inner, name)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "MockAuthorizer/1.0"

    def version_string(self):
        return self.server_version

    def parse_request(self):
        real = self.rfile
        self.rfile = RecordingReader(real)
        try:
            return super().parse_request()
        finally:
            self.raw_header_lines = self.rfile.lines
            self.rfile = real

    def log_message(self, format, *args):
        if self.server.options.log:
            super().log_message(format, *args)

    def record(self, body):
        conn = self.connection
        der = conn.getpeercert(binary_form=True) or b""
        entry = {
            "request_line": self.raw_requestline.decode("latin-1"),
            "method": self.command,
            "path": self.path,
            "headers": [line.decode("latin-1") for line in self.raw_header_lines],
            "body": base64.b64encode(body).decode(),
            "client_cert": base64.b64encode(der).decode(),
            "client_subject": (conn.getpeercert() or {}).get("subject"),
            "server_name": getattr(conn, "nfe_server_name", None),
            "tls_version": conn.version(),
            "credentials_files": credentials_files(),
            "time": time.time(),
        }
        with open(self.server.options.record, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        self.record(body)
        server_name = getattr(self.connection, "nfe_server_name", None)
        scenario = self.server.by_host.get(server_name, self.server.options.scenario)
        if scenario == "hang":
            time.sleep(30)
        if self.path == REDIRECT_TARGET:
            scenario = "ok"
        status, content_type, text, extra = SCENARIOS[scenario]
        payload = text.encode("utf-8")
        declared = len(payload) + 512 if scenario == "cut" else len(payload)
        if scenario == "huge":
            declared = HUGE_SIZE
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(declared))
        for name, value in extra:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.flush()
        if scenario == "split":
            cut = payload.index(SPLIT_MARK.encode()) + len(SPLIT_MARK)
            # Two TLS records with a pause between them: the client reads them as two chunks.
            self.wfile.write(payload[:cut])
            self.wfile.flush()
            time.sleep(0.3)
            self.wfile.write(payload[cut:])
        elif scenario == "stall":
            time.sleep(60)
        elif scenario == "huge":
            start = b'<?xml version="1.0" encoding="utf-8"?><soap:Envelope><soap:Body>'
            self.wfile.write(start)
            sent = len(start)
            try:
                while sent < HUGE_SIZE:
                    block = HUGE_BLOCK[: HUGE_SIZE - sent]
                    self.wfile.write(block)
                    sent += len(block)
            except OSError:
                pass  # the client gave up reading, as it should
            self.close_connection = True
            return
        elif scenario == "cut":
            self.wfile.write(payload[: len(payload) // 2])
            self.wfile.flush()
            time.sleep(0.1)
            # The answer ends short with TLS's own closing message. A connection dropped without
            # one is a receive failure to libcurl 8 but a partial file to 7.88 (which ignored a
            # bare end of stream); with it, both report the short body alike.
            try:
                self.connection.settimeout(2)
                self.connection.unwrap()
            except (OSError, ValueError):
                pass
            self.close_connection = True
            return
        else:
            self.wfile.write(payload)
        self.wfile.flush()
        self.close_connection = True

    do_POST = handle_any
    do_GET = handle_any


class Server(http.server.ThreadingHTTPServer):
    # One thread per request: a stalled answer for one host holds up no other host's.
    def handle_error(self, request, client_address):
        if self.options.log:
            super().handle_error(request, client_address)


class ConcurrentServer(http.server.ThreadingHTTPServer):
    """For many clients at once, where one stalled request must not hold up the others."""

    daemon_threads = True
    handle_error = Server.handle_error


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cert", required=True, help="server certificate (PEM)")
    parser.add_argument("--key", required=True, help="server private key (PEM)")
    parser.add_argument("--client-ca", required=True, help="CA that issues client certificates")
    parser.add_argument("--scenario", default="ok", choices=sorted(SCENARIOS))
    parser.add_argument("--host-scenario", action="append", default=[], metavar="HOST=SCENARIO",
                        help="answer requests for HOST (by TLS server name) with SCENARIO")
    parser.add_argument("--record", required=True, help="file to append one JSON line per request")
    parser.add_argument("--address", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=443)
    parser.add_argument("--log", action="store_true", help="log requests and errors to stderr")
    parser.add_argument("--concurrent", action="store_true",
                        help="answer each connection in a thread of its own")
    options = parser.parse_args(argv)

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(options.cert, options.key)
    context.load_verify_locations(options.client_ca)
    context.verify_mode = ssl.CERT_REQUIRED

    def remember_server_name(sock, name, _context):
        sock.nfe_server_name = name

    context.sni_callback = remember_server_name

    server = (ConcurrentServer if options.concurrent else Server)((options.address, options.port),
                                                                  Handler)
    server.options = options
    server.by_host = {}
    for pair in options.host_scenario:
        host, _, scenario = pair.partition("=")
        if scenario not in SCENARIOS:
            parser.error(f"unknown scenario in --host-scenario {pair}")
        server.by_host[host] = scenario
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print("ready", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
