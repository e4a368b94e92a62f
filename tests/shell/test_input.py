"""Input read from a terminal: bytes of a typed line reach the shell as
they would from a script."""
import kit_shell

sb = kit_shell.sandbox_fixture()


def test_nul_byte_typed_on_a_terminal_is_skipped(sb):
    # Not the end of the input: the line goes on and so does the shell.
    r = sb.run(["/bin/sh"], pty=True, stdin=b"echo a\0b\necho c\nexit 3\n",
               env=kit_shell.environment())
    assert r.output.endswith(b"# echo ab\r\nab\r\n# echo c\r\nc\r\n# exit 3\r\n"), r.output
    assert r.status == 3
