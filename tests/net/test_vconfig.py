"""vconfig's argument handling and the kernel's answers here: this kernel
has no VLAN support, so every request is refused (real VLANs are tested
on a virtual machine that loads 8021q). A fixture /proc/net/vlan/config
(the kit's fixture /proc) lets the run go past the support check to the kernel's refusal."""
import pytest

import qvkit
from kit_net import EMULATED, fixture_run, sandbox, usage

VLAN = {"vlan/config": b"VLAN Dev name    | VLAN ID\nName-Type: VLAN_NAME_TYPE_RAW_PLUS_VID_NO_PAD\n"}


@pytest.fixture
def sb():
    qvkit.require_root()
    with sandbox() as s:
        yield s


def test_without_vlan_support(sb):
    u = usage("vconfig")
    for args in ([], ["add"]):
        r = sb.run(["vconfig"] + args)
        assert (r.status, r.stdout, r.stderr) == (1, b"", u), args
    # Before the command word is looked at.
    for args in (["add", "lo", "5"], ["nonsense", "x"], ["rem", "lo.5"]):
        r = sb.run(["vconfig"] + args)
        assert (r.status, r.stdout, r.stderr) == (
            1, b"", b"vconfig: open /proc/net/vlan/config: No such file or directory\n"), args


def test_arguments_and_the_kernels_refusal(sb):
    u = usage("vconfig")
    # qemu-user does not pass the VLAN request on at all.
    why = b"Function not implemented" if EMULATED else b"Package not installed"
    refused = lambda word: (  # noqa: E731
        b"vconfig: socket or ioctl error for %s: %s\n" % (word.encode(), why))
    cases = [
        (["add", "lo", "5"], refused("add")),
        (["ADD", "lo", "0"], refused("ADD")),  # command words in any case
        (["add", "lo", "4095"], refused("add")),
        (["rem", "lo.5"], refused("rem")),
        (["set_name_type", "dev_plus_vid_no_pad"], refused("set_name_type")),
        (["set_name_type", "VLAN_PLUS_VID"], refused("set_name_type")),
        (["set_flag", "lo.5", "1", "1"], refused("set_flag")),
        (["set_egress_map", "lo.5", "4294967295", "7"], refused("set_egress_map")),
        (["set_ingress_map", "lo.5", "0", "0"], refused("set_ingress_map")),
        (["add", "a" * 16, "5"], b"vconfig: if_name >= 16 chars\n\n"),
        (["add", "lo", "4096"], u),
        (["add", "lo", "-1"], u),
        (["add", "lo", "5x"], u),
        (["add", "lo"], u),
        (["add", "lo", "5", "6"], u),
        (["set_flag", "lo.5", "1"], u),
        (["set_flag", "lo.5", "1", "2"], u),
        (["set_egress_map", "lo.5", "1", "8"], u),
        (["set_egress_map", "lo.5", "4294967296", "1"], u),
        (["set_name_type", "PLUS_VID"], u),
        (["frobnicate", "lo"], u),
    ]
    for args, err in cases:
        r = fixture_run(sb, VLAN, ["vconfig"] + args)
        assert (r.status, r.stdout, r.stderr) == (1, b"", err), args
