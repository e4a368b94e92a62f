"""What is left of an overlong line at login's prompts never becomes the
next answer: the rest of a password longer than the 255 characters read,
and the rest of a name line longer than the name buffer, are discarded up
to their newline, without waiting for more input."""
import fcntl
import os
import struct
import termios

import pytest

import kit_login as lf
import qvkit

PROMPT = lf.HOSTNAME + " login: "
INCORRECT = b"\r\nLogin incorrect\r\n"


@pytest.fixture(autouse=True)
def _root():
    qvkit.require_root()


def test_tail_of_a_long_password_is_not_the_next_name():
    with lf.sandbox() as sb:
        s = sb.session(["login"])
        s.expect(PROMPT)
        s.write("alice\n")
        s.expect("Password: ")
        s.write("p" * 300 + "\n")
        s.expect(INCORRECT)
        s.expect(PROMPT)
        # The next prompt waits for the user: the name typed there is echoed
        # and then asked for its password.
        s.write("alice\n")
        assert s.expect("Password: ") == b"alice\r\nPassword: "
        s.write("alicepw\n")
        info, env = lf.report(s.expect("REPORT-END"))
        assert env["USER"] == "alice"
        s.close()


def _queued(fd):
    """Bytes typed on the terminal that nobody has read yet."""
    return struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0" * 4))[0]


def test_tail_of_a_long_name_line_is_not_left_for_the_next_program():
    # login gives up on a line longer than its buffer; what it did not read
    # of that line must not wait on the terminal for whatever reads it next.
    with lf.sandbox() as sb:
        s = sb.session(["login"])
        s.expect(PROMPT)
        # Held open, so the terminal and its queue outlive login.
        fd = os.open(s.pty.slave_path, os.O_RDWR | os.O_NOCTTY)
        try:
            s.write("x" * 1100 + "\n")
            assert s.wait() == 1
            assert _queued(fd) == 0
            # What is typed now stays queued: the count sees it.
            s.write("typed\n")
            qvkit.wait_until(lambda: _queued(fd) == 6, 5, what="typed line queued")
        finally:
            os.close(fd)
        s.close()
