#!/usr/bin/python3
"""A light SSH server for the benchmark's many-sessions step, on 127.0.0.1 only.

OpenSSH's sshd costs a few MiB, a PTY and three processes per session, so ten thousand
of them do not fit the machine beside the service; this serves many sessions in one
process. Password authentication for one account, a PTY and a shell that prompts "$ ",
echoes what is typed and understands one command:

  ticks    writes "tick N" once a second (N = 1, 2, ...) until Ctrl+C, which prompts again

Any other line is answered with a prompt. Prints the port it listens on as one line
once it accepts connections.

  lightssh.py --user NAME --password WORD --host-key FILE [--port N]
"""

import argparse
import asyncio
import sys
import warnings

warnings.simplefilter('ignore')

import asyncssh  # noqa: E402

PROMPT = '$ '


class tickShell(asyncssh.SSHServerSession):
    def __init__(self):
        self._chan = None
        self._line = ''
        self._ticker = None

    def connection_made(self, chan):
        self._chan = chan

    def pty_requested(self, term_type, term_size, term_modes):
        return True

    def shell_requested(self):
        return True

    def session_started(self):
        self._chan.write(PROMPT)

    def data_received(self, data, datatype):
        for ch in data:
            if ch == '\x03':
                self._stop_ticks()
                self._line = ''
                self._chan.write('^C\r\n' + PROMPT)
            elif self._ticker is not None:
                continue
            elif ch in '\r\n':
                line, self._line = self._line.strip(), ''
                self._chan.write('\r\n')
                if line == 'ticks':
                    self._ticker = asyncio.get_event_loop().create_task(self._tick())
                else:
                    self._chan.write(PROMPT)
            elif ch == '\x7f':
                if self._line:
                    self._line = self._line[:-1]
                    self._chan.write('\b \b')
            else:
                self._line += ch
                self._chan.write(ch)

    async def _tick(self):
        n = 0
        while True:
            n += 1
            self._chan.write(f'tick {n}\r\n')
            await asyncio.sleep(1)

    def _stop_ticks(self):
        if self._ticker is not None:
            self._ticker.cancel()
            self._ticker = None

    def eof_received(self):
        self._stop_ticks()
        self._chan.exit(0)

    def connection_lost(self, exc):
        self._stop_ticks()


def make_server(user, password):
    class server(asyncssh.SSHServer):
        def begin_auth(self, username):
            return True

        def password_auth_supported(self):
            return True

        def validate_password(self, username, given):
            return username == user and given == password

        def session_requested(self):
            return tickShell()

    return server


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--user', required=True)
    parser.add_argument('--password', required=True)
    parser.add_argument('--host-key', required=True)
    parser.add_argument('--port', type=int, default=0)
    args = parser.parse_args()
    listener = await asyncssh.create_server(
        make_server(args.user, args.password), '127.0.0.1', args.port, server_host_keys=[args.host_key],
        encoding='utf-8', line_editor=False, backlog=1024)
    print(listener.sockets[0].getsockname()[1], flush=True)
    await asyncio.Event().wait()


if __name__ == '__main__':
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
