#!/usr/bin/python3
"""A scriptable SSH server for the tests, on loopback only (127.0.0.1 or ::1).

Prints the port it listens on as one line on standard output once it accepts
connections. One scenario per process:

  password      password authentication only; a line shell (below)
  kbdint        keyboard-interactive only: a round with the prompt "Password: "
                (hidden), a round with "Verification code: " (shown) whose answer
                must be 246810, then a round without prompts
  rounds-*      keyboard-interactive rounds that misbehave (see the hostile rounds
                below); any answers are accepted where a login can end at all
  refuse-pty    like password, but refuses every PTY request
  refuse-shell  like password, but refuses every shell request
  silent        plain TCP: accepts connections and never sends a byte
  rekey         like password; the shell command "rekey" switches the server to
                a second host key and starts a key re-exchange
  hostile       like rekey, plus the misbehaving commands of the hostile block
                at the end of this file
  disconnect-at-auth
                answers the client's first authentication request with
                SSH_MSG_DISCONNECT ("no more auth methods available") whose
                text is --reason
  disconnect-at-channel
                like password, but answers the session channel's open request
                with SSH_MSG_DISCONNECT ("by application") whose text is --reason
  disconnect-at-shell
                like password, but answers the shell request (after the PTY's)
                with SSH_MSG_DISCONNECT ("by application") whose text is --reason
  disconnect-at-kex
                plain TCP: an identification line, then, in answer to the
                client's KEXINIT, SSH_MSG_DISCONNECT ("protocol error") whose
                text is --reason; the connection stays open for 5 s
  sftp-stall    like password, with an "sftp" subsystem that answers the version
                and then never answers a request
  sftp-junk     like password, with an "sftp" subsystem that answers the version
                and then every request with a packet announcing 4 GB, then junk

The line shell writes "ready" when it starts and then runs one command per line:
  echo TEXT             TEXT on standard output
  err TEXT              TEXT on standard error
  pty                   the PTY request as "pty TERM COLSxROWS PWxPH modes=N"
  burst N               N bytes of 'x' on standard output in one write
  bye TEXT              TEXT on standard output and exit status 0 at once
  exit N                exit status N
  signal NAME [MSG]     exit signal NAME with message MSG, no exit status
  status-signal N NAME [MSG]   exit status N, then exit signal NAME
  quit                  closes the channel with neither status nor signal
  drop                  drops the TCP connection
  hold N                stops reading input for N seconds, so the window fills, then
                        writes "reading again" and reads on
  rekey                 (scenario rekey) new host key and key re-exchange;
                        "rekeyed" follows half a second later
A window change writes "resized COLSxROWS".
"""

import argparse
import asyncio
import signal
import struct
import sys
import warnings

warnings.simplefilter('ignore')

import asyncssh  # noqa: E402
from asyncssh.packet import String, UInt32  # noqa: E402

USER = 'tester'
PASSWORD = 'secret-pass'
CODE = '246810'


class lineShell(asyncssh.SSHServerSession):
    def __init__(self, options, rekey_key):
        self._options = options
        self._rekey_key = rekey_key
        self._chan = None
        self._pending = b''
        self._pty = None
        self._sftp = None

    def connection_made(self, chan):
        self._chan = chan

    def pty_requested(self, term_type, term_size, term_modes):
        if self._options.scenario == 'refuse-pty':
            return False
        self._pty = (term_type, term_size, term_modes)
        return True

    def shell_requested(self):
        if self._options.scenario == 'disconnect-at-shell':
            self._chan.get_connection().disconnect(asyncssh.DISC_BY_APPLICATION, self._options.reason)
            return False
        return self._options.scenario != 'refuse-shell'

    def subsystem_requested(self, subsystem):
        if subsystem != 'sftp' or self._options.scenario not in ('sftp-stall', 'sftp-junk'):
            return False
        self._sftp = b''
        return True

    def session_started(self):
        if self._sftp is not None:
            return
        self._chan.write(b'ready\r\n')

    def _sftp_received(self, data):
        self._sftp += data
        while len(self._sftp) >= 4:
            length = int.from_bytes(self._sftp[:4], 'big')
            if len(self._sftp) < 4 + length:
                return
            packet, self._sftp = self._sftp[4:4 + length], self._sftp[4 + length:]
            if packet[:1] == b'\x01':  # init: version 3, no extensions
                self._chan.write((5).to_bytes(4, 'big') + b'\x02' + (3).to_bytes(4, 'big'))
            elif self._options.scenario == 'sftp-junk':
                self._chan.write(b'\xff\xff\xff\xf0' + bytes(range(64)))

    def terminal_size_changed(self, width, height, pixwidth, pixheight):
        self._chan.write(b'resized %dx%d\r\n' % (width, height))

    def data_received(self, data, datatype):
        if self._sftp is not None:
            self._sftp_received(data)
            return
        self._pending += data
        while True:
            cut = min((i for i in (self._pending.find(b'\r'), self._pending.find(b'\n')) if i >= 0),
                      default=-1)
            if cut < 0:
                return
            line, self._pending = self._pending[:cut], self._pending[cut + 1:]
            if line:
                self._run(line.decode('utf-8', 'replace'))

    def eof_received(self):
        self._chan.exit(0)
        return False

    def _run(self, line):
        chan = self._chan
        word, _, rest = line.partition(' ')
        if word == 'echo':
            chan.write(rest.encode() + b'\r\n')
        elif word == 'err':
            chan.write_stderr(rest.encode() + b'\r\n')
        elif word == 'pty':
            term, size, modes = self._pty or ('', (0, 0, 0, 0), {})
            chan.write(b'pty %s %dx%d %dx%d modes=%d\r\n' % (
                term.encode(), size[0], size[1], size[2], size[3], len(modes)))
        elif word == 'burst':
            chan.write(b'x' * int(rest))
        elif word == 'bye':
            chan.write(rest.encode() + b'\r\n')
            chan.exit(0)
        elif word == 'exit':
            chan.exit(int(rest))
        elif word == 'signal':
            name, _, message = rest.partition(' ')
            chan.exit_with_signal(name, False, message)
        elif word == 'status-signal':
            status, _, more = rest.partition(' ')
            name, _, message = more.partition(' ')
            chan._send_request(b'exit-status', UInt32(int(status)))
            chan.exit_with_signal(name, False, message)
        elif word == 'quit':
            chan.close()
        elif word == 'hold':
            chan.pause_reading()

            def resume():
                chan.write(b'reading again\r\n')
                chan.resume_reading()
            asyncio.get_running_loop().call_later(float(rest), resume)
        elif word == 'drop':
            chan.get_extra_info('connection').abort()
        elif word == 'rekey' and self._rekey_key is not None:
            conn = chan.get_extra_info('connection')
            # asyncssh has no public way to change keys on a live connection: swap
            # the table it chooses the host key from, then start a key exchange.
            keys = {alg: self._rekey_key for alg in self._rekey_key.host_key_algorithms}
            conn._server_host_keys = keys
            conn._server_host_key_algs = list(keys.keys())
            conn._send_kexinit()
            conn._kexinit_sent = True
            # No channel data may go out until the exchange is done.
            asyncio.get_running_loop().call_later(0.5, lambda: chan.write(b'rekeyed\r\n'))
        else:
            chan.write(b'unknown command\r\n')


class server(asyncssh.SSHServer):
    def __init__(self, options, rekey_key):
        self._options = options
        self._rekey_key = rekey_key

    def begin_auth(self, username):
        return True

    def password_auth_supported(self):
        return self._options.scenario != 'kbdint'

    def validate_password(self, username, password):
        return username == USER and password == (self._options.password or PASSWORD)

    def kbdint_auth_supported(self):
        return self._options.scenario == 'kbdint'

    def get_kbdint_challenge(self, username, lang, submethods):
        self._round = 1
        return ('', '', '', [('Password: ', False)])

    def validate_kbdint_response(self, username, responses):
        if self._round == 1:
            if username != USER or list(responses) != [self._options.password or PASSWORD]:
                return False
            self._round = 2
            return ('second factor', 'Enter the code from your app.', '', [('Verification code: ', True)])
        if self._round == 2:
            if list(responses) != [self._options.code or CODE]:
                return False
            self._round = 3
            return ('', 'welcome, no more questions', '', [])
        return self._round == 3 and list(responses) == []

    def session_requested(self):
        return lineShell(self._options, self._rekey_key)


# ---------------------------------------------------------------------------------
# Hostile rounds, one scenario each, keyboard-interactive only:
#   rounds-escapes   one round whose name, instruction and prompt hold escape
#                    sequences and control characters; any answer logs in
#   rounds-many      one round of 100 prompts
#   rounds-thousands one round of 5000 prompts
#   rounds-huge      one round whose one prompt is 1 MiB long
#   rounds-endless   every answer is followed by another round, for ever
#   rounds-stall     after the first answer the server never says another word
#   rounds-empty     a round asking for the password, then rounds without prompts
#                    (only an instruction), for ever
# ---------------------------------------------------------------------------------

HOSTILE_TEXT = '\x1b]0;owned\x07\x1b[2J\x1b[31mred\r\x9b31m'


class roundsServer(server):
    def password_auth_supported(self):
        return False

    def kbdint_auth_supported(self):
        return True

    def get_kbdint_challenge(self, username, lang, submethods):
        kind = self._options.scenario
        self._count = 1
        if kind == 'rounds-escapes':
            return (HOSTILE_TEXT, 'line one\n' + HOSTILE_TEXT, '', [(HOSTILE_TEXT + 'Code: ', False)])
        if kind in ('rounds-many', 'rounds-thousands'):
            count = 100 if kind == 'rounds-many' else 5000
            return ('', '', '', [('Question %d: ' % i, False) for i in range(count)])
        if kind == 'rounds-huge':
            return ('', '', '', [('Q' * (1 << 20), False)])
        if kind == 'rounds-empty':
            return ('', '', '', [('Password: ', False)])
        return ('', '', '', [('Round 1: ', True)])

    async def validate_kbdint_response(self, username, responses):
        kind = self._options.scenario
        if kind == 'rounds-stall':
            await asyncio.Event().wait()
        if kind == 'rounds-endless':
            self._count += 1
            return ('', '', '', [('Round %d: ' % self._count, True)])
        if kind == 'rounds-empty':
            return ('', 'one moment', '', [])
        return True


class disconnectingServer(server):
    def connection_made(self, conn):
        self._conn = conn

    def begin_auth(self, username):
        if self._options.scenario != 'disconnect-at-auth':
            return super().begin_auth(username)
        self._conn.disconnect(asyncssh.DISC_NO_MORE_AUTH_METHODS_AVAILABLE, self._options.reason)

    def session_requested(self):
        if self._options.scenario != 'disconnect-at-channel':
            return super().session_requested()
        self._conn.disconnect(asyncssh.DISC_BY_APPLICATION, self._options.reason)
        return False


async def serve_disconnect_at_kex(options):
    async def refuse(reader, writer):
        writer.write(b'SSH-2.0-OpenSSH_9.2\r\n')
        try:
            await reader.readline()
            await reader.read(4096)  # the client's KEXINIT
            reason = options.reason.encode()
            payload = (bytes([1]) + struct.pack('>I', 2) + struct.pack('>I', len(reason)) + reason +
                       struct.pack('>I', 0))
            padding = 8 - (len(payload) + 5) % 8
            if padding < 4:
                padding += 8
            writer.write(struct.pack('>IB', len(payload) + padding + 1, padding) + payload + bytes(padding))
            await writer.drain()
            # As OpenSSH does, the connection is left for the client to close.
            await asyncio.sleep(5)
        except ConnectionError:
            pass
        finally:
            writer.close()

    listener = await asyncio.start_server(refuse, options.address, options.port)
    return listener.sockets[0].getsockname()[1]


async def serve_silent(options):
    async def hold(reader, writer):
        try:
            while await reader.read(4096):
                pass
        finally:
            writer.close()

    listener = await asyncio.start_server(hold, options.address, options.port)
    return listener.sockets[0].getsockname()[1]


async def serve_ssh(options):
    if options.host_key:
        host_key = asyncssh.read_private_key(options.host_key)
    else:
        host_key = asyncssh.generate_private_key('ssh-ed25519')
    rekey_key = None
    if options.scenario in ('rekey', 'hostile'):
        rekey_key = asyncssh.load_keypairs([asyncssh.generate_private_key('ssh-ed25519')])[0]
    kind = (hostileServer if options.scenario == 'hostile' else
            roundsServer if options.scenario.startswith('rounds-') else
            disconnectingServer if options.scenario.startswith('disconnect-at-') else server)
    listener = await asyncssh.create_server(
        lambda: kind(options, rekey_key),
        options.address, options.port,
        server_host_keys=[host_key], encoding=None, reuse_address=True)
    return listener.sockets[0].getsockname()[1]


# ---------------------------------------------------------------------------
# Stalling servers, for the fault-injection tests. Each stops answering at one
# point and keeps its TCP connections open:
#
#   stall-banner  plain TCP: sends an SSH identification line, then reads and
#                 discards everything and never answers the key exchange
#   stall-auth    key exchange completes; the password check never answers
#   stall-shell   password login and a shell that writes "ready", then stops
#                 reading the connection altogether and never writes again, so
#                 the channel window and the socket buffers fill up

class stallingAuthServer(server):
    async def validate_password(self, username, password):
        await asyncio.Event().wait()


class stallingShell(asyncssh.SSHServerSession):
    def connection_made(self, chan):
        self._chan = chan

    def pty_requested(self, term_type, term_size, term_modes):
        return True

    def shell_requested(self):
        return True

    def session_started(self):
        self._chan.write(b'ready\r\n')
        # Deaf before anything after the line can arrive: a client that sends as soon as it
        # reads "ready" finds the server taking nothing. Writing goes on, so the line leaves.
        self._chan.get_extra_info('connection')._transport.pause_reading()

    def data_received(self, data, datatype):
        pass


class stallingShellServer(server):
    def session_requested(self):
        return stallingShell()


async def serve_stall_banner(options):
    async def stall(reader, writer):
        writer.write(b'SSH-2.0-OpenSSH_9.2\r\n')
        try:
            while await reader.read(4096):
                pass
        except ConnectionError:
            pass
        finally:
            writer.close()

    listener = await asyncio.start_server(stall, options.address, options.port)
    return listener.sockets[0].getsockname()[1]


async def serve_stalling_ssh(options, make_server):
    if options.host_key:
        host_key = asyncssh.read_private_key(options.host_key)
    else:
        host_key = asyncssh.generate_private_key('ssh-ed25519')
    listener = await asyncssh.create_server(
        lambda: make_server(options, None), options.address, options.port,
        server_host_keys=[host_key], encoding=None, reuse_address=True)
    return listener.sockets[0].getsockname()[1]


STALL_SCENARIOS = {
    'stall-banner': serve_stall_banner,
    'stall-auth': lambda options: serve_stalling_ssh(options, stallingAuthServer),
    'stall-shell': lambda options: serve_stalling_ssh(options, stallingShellServer),
}

# End of the stalling servers.
# ---------------------------------------------------------------------------


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--address', default='127.0.0.1', choices=['127.0.0.1', '::1'])
    parser.add_argument('--port', type=int, default=0)
    parser.add_argument('--scenario', default='password',
                        choices=['password', 'kbdint', 'refuse-pty', 'refuse-shell', 'silent', 'rekey',
                                 'hostile', 'rounds-escapes', 'rounds-many', 'rounds-thousands', 'rounds-huge', 'rounds-endless',
                                 'rounds-stall', 'rounds-empty', 'disconnect-at-auth', 'disconnect-at-channel',
                                 'disconnect-at-shell', 'disconnect-at-kex',
                                 'sftp-stall', 'sftp-junk'] + list(STALL_SCENARIOS))
    parser.add_argument('--host-key')
    parser.add_argument('--password', help='the password instead of ' + PASSWORD + ', exactly as given')
    parser.add_argument('--code', help='the verification code of the kbdint scenario instead of ' + CODE)
    parser.add_argument('--reason', default='no logins here', help='the text of the disconnect-at-* scenarios')
    options = parser.parse_args()
    if options.scenario == 'silent':
        port = await serve_silent(options)
    elif options.scenario == 'disconnect-at-kex':
        port = await serve_disconnect_at_kex(options)
    elif options.scenario in STALL_SCENARIOS:
        port = await STALL_SCENARIOS[options.scenario](options)
    else:
        port = await serve_ssh(options)
    print(port, flush=True)
    stop = asyncio.Event()
    asyncio.get_running_loop().add_signal_handler(signal.SIGTERM, stop.set)
    await stop.wait()


# ---------------------------------------------------------------------------------
# Hostile block: scenario "hostile", a server that misbehaves on request. Its line
# shell knows every command above (rekey included) and these:
#   repeat COUNT HEX     the bytes HEX (hex digits) COUNT times, in one write
#   splits HEX           the bytes HEX cut at every offset k (0 < k < n) into two
#                        writes, b[:k] then b[k:]: n-1 copies of b, cut everywhere
#   endless SIZE         lines of SIZE bytes, as fast as the client's window allows,
#                        until the channel goes
#   overrun COUNT SIZE   COUNT data packets of SIZE bytes, ignoring the client's
#                        window; then "overrun-done"
#   giant SIZE           one data packet of SIZE random bytes, beyond the packet
#                        size an SSH peer has to accept
#   garbage              bytes that are no SSH packet, straight onto the connection
#   stall-read SECONDS   stops reading the connection (not just the channel), then
#                        writes "stalled"
#   rekey-same           a key re-exchange with the same host key; "rekeyed-same"
#                        follows half a second later
#   grant BYTES          BYTES more window for the client's input, beyond what the
#                        server has read; then "granted"
# ---------------------------------------------------------------------------------

import os  # noqa: E402

from asyncssh.constants import MSG_CHANNEL_DATA, MSG_CHANNEL_WINDOW_ADJUST  # noqa: E402


class hostileShell(lineShell):
    def __init__(self, options, rekey_key):
        super().__init__(options, rekey_key)
        self._paused = False
        self._endless_size = 0
        self._endless_count = 0
        self._gone = False

    def pause_writing(self):
        self._paused = True

    def resume_writing(self):
        self._paused = False
        self._pump_endless()

    def connection_lost(self, exc):
        self._gone = True

    def _pump_endless(self):
        while self._endless_size and not self._paused and not self._gone:
            self._endless_count += 1
            head = b'endless %d ' % self._endless_count
            self._chan.write(head + b'y' * max(0, self._endless_size - len(head) - 2) + b'\r\n')

    def _run(self, line):
        chan = self._chan
        word, _, rest = line.partition(' ')
        args = rest.split()
        if word == 'repeat':
            chan.write(bytes.fromhex(args[1]) * int(args[0]))
        elif word == 'splits':
            data = bytes.fromhex(args[0])
            for k in range(1, len(data)):
                chan.write(data[:k])
                chan.write(data[k:])
        elif word == 'endless':
            self._endless_size = max(16, int(args[0]))
            self._pump_endless()
        elif word == 'overrun':
            count, size = int(args[0]), int(args[1])
            for i in range(count):
                chan.send_packet(MSG_CHANNEL_DATA, String(b'%c' % (ord('a') + i % 26) * size))
            chan.write(b'overrun-done\r\n')
        elif word == 'giant':
            chan.send_packet(MSG_CHANNEL_DATA, String(os.urandom(int(args[0]))))
        elif word == 'garbage':
            chan.get_extra_info('connection')._transport.write(b'\x00\x00\x01\x00' + b'no ssh here' * 50)
        elif word == 'rekey-same':
            conn = chan.get_extra_info('connection')
            conn._send_kexinit()
            conn._kexinit_sent = True
            asyncio.get_running_loop().call_later(0.5, lambda: chan.write(b'rekeyed-same\r\n'))
        elif word == 'grant':
            chan.send_packet(MSG_CHANNEL_WINDOW_ADJUST, UInt32(int(args[0])))
            chan.write(b'granted\r\n')
        elif word == 'stall-read':
            transport = chan.get_extra_info('connection')._transport
            transport.pause_reading()
            asyncio.get_running_loop().call_later(float(args[0]), transport.resume_reading)
            chan.write(b'stalled\r\n')
        else:
            super()._run(line)


class hostileServer(server):
    def session_requested(self):
        return hostileShell(self._options, self._rekey_key)


if __name__ == '__main__':
    asyncio.run(main())
    sys.exit(0)
