"""PelmarWindows asks the network's gateway to forward a public port to its session's candidate,
renews the mapping and gives it back when the session ends. The real gateway is the Debian
daemon; scripted gateways give the answers that it never would."""

import asyncio
import re
import time

import pytest

from rig.pc import GATEWAY
from rig.pc.gateway import Gateway, Miniupnpd, UpnpGateway
from rig.pc.world import ip
from rig.peers.viewer import until
from tests.test_host_session import ENDED_BY_VIEWER, Host

PUBLIC = "45.33.20.9"
# Renewed after half of it.
LEASE = 4
OTHER = "10.77.0.2"


@pytest.fixture
def gateway(request, world):
    protocols, foreign = request.param
    with Gateway(GATEWAY, PUBLIC, protocols, lease=LEASE, foreign=foreign) as gateway:
        yield gateway


@pytest.mark.parametrize(
    "gateway",
    [(("pcp", "natpmp"), False), (("natpmp",), False), (("pcp", "natpmp"), True)],
    ids=["pcp", "natpmp", "foreign-pcp-answer"],
    indirect=True,
)
async def test_the_mapped_port_reaches_the_viewer_and_is_renewed_then_given_back(
    gateway, pc, service, phone
):
    # A PCP answer to someone else's request is ignored, and NAT-PMP is asked next.
    protocol = "pcp" if "pcp" in gateway.protocols and not gateway.foreign else "natpmp"
    host = Host(pc, service, phone)
    async with host.session() as viewer:
        mapped = lambda: [
            ice["sdp"] for ice in viewer.signals["ice"] if f" {PUBLIC} " in ice["sdp"]
        ]
        (candidate,) = await until(mapped, "the mapped candidate")
        (_, client, internal, lifetime, external) = gateway.seen(protocol)[0]
        assert (client, lifetime) == (pc.address, 120)
        fields = candidate.split()
        assert fields[2:6] == ["udp", fields[3], PUBLIC, str(external)] and "typ srflx" in candidate
        assert f"raddr {pc.address} rport {internal}" in candidate

        renewals = lambda: [r for r in gateway.seen(protocol)[1:] if r[3] == 120]
        await until(renewals, "a renewal")
        # An unchanged renewal is not signalled again.
        assert mapped() == [candidate]
        assert {r[2] for r in renewals()} == {internal} and {r[4] for r in renewals()} == {external}
        await viewer.end()
        assert await host.next_end() == ENDED_BY_VIEWER

    deleted = lambda: [r for r in gateway.seen(protocol) if r[3] == 0]
    await until(deleted, "the mapping to be deleted")
    assert [(r[2], r[4]) for r in deleted()] == [(internal, external)]
    # A PCP mapping is never asked for again by NAT-PMP; a NAT-PMP one is renewed by NAT-PMP.
    if protocol == "pcp":
        assert {r[0] for r in gateway.seen()} == {"pcp"}
    elif gateway.foreign:
        assert len(gateway.seen("pcp")) == 1


@pytest.fixture
def other_address(world):
    """A second address of the gateway's network, on which nothing is the gateway."""
    ip(f"address add {OTHER}/32 dev lan")
    yield OTHER
    ip(f"address del {OTHER}/32 dev lan")


@pytest.mark.parametrize("version", [2, 1], ids=["igd2", "igd1"])
async def test_a_upnp_mapping_is_made_checked_renewed_and_deleted(
    version, world, pc, service, phone
):
    # Nothing answers PCP or NAT-PMP, so the device on the gateway's address is asked.
    with UpnpGateway(GATEWAY, PUBLIC, lease=LEASE, version=version) as gateway:
        host = Host(pc, service, phone)
        async with host.session() as viewer:
            mapped = lambda: [
                ice["sdp"] for ice in viewer.signals["ice"] if f" {PUBLIC} " in ice["sdp"]
            ]
            (candidate,) = await until(mapped, "the mapped candidate")
            ((external, (client, internal, description, lease)),) = gateway.mappings().items()
            assert (client, lease) == (pc.address, LEASE) and description.startswith("Pelmar-")
            fields = candidate.split()
            assert fields[2:6] == ["udp", fields[3], PUBLIC, str(external)]
            assert f"raddr {pc.address} rport {internal}" in candidate and "typ srflx" in candidate
            made = "AddAnyPortMapping" if version == 2 else "AddPortMapping"
            first = gateway.seen(made)[0]
            assert first[1:4] == (pc.address, internal, 120)
            if version == 1:
                # A free port is looked up before it is asked for, in the dynamic range.
                assert 49152 <= external <= 65535
                assert [r[4] for r in gateway.seen("GetSpecificPortMappingEntry")][0] == external

            renewals = lambda: gateway.seen("AddPortMapping")[1 if version == 1 else 0 :]
            await until(renewals, "a renewal")
            assert {(r[2], r[4]) for r in renewals()} == {(internal, external)}
            # Each request is checked against the entry the gateway then holds.
            assert gateway.seen("GetSpecificPortMappingEntry")[-1][4] == external
            assert mapped() == [candidate]
            await viewer.end()
            assert await host.next_end() == ENDED_BY_VIEWER

        deleted = lambda: gateway.seen("DeletePortMapping")
        await until(deleted, "the mapping to be deleted")
        assert [r[4] for r in deleted()] == [external] and gateway.mappings() == {}
        assert not [r for r in gateway.seen("get") if r[2] != "/rootDesc.xml"]


@pytest.mark.parametrize("place", ["description", "control"])
async def test_a_upnp_device_on_another_address_is_not_used(
    place, world, other_address, pc, service, phone
):
    elsewhere = {"location_host" if place == "description" else "control_host": other_address}
    with UpnpGateway(GATEWAY, PUBLIC, lease=LEASE, **elsewhere) as gateway:
        host = Host(pc, service, phone)
        async with host.session() as viewer:
            await until(lambda: gateway.seen("answer"), "an answered search")
            if place == "control":
                await until(lambda: gateway.seen("get"), "the description to be read")
            # Time enough for the rest of the first attempt.
            await asyncio.sleep(2)
            assert not [ice for ice in viewer.signals["ice"] if f" {PUBLIC} " in ice["sdp"]]
            await viewer.end()
            assert await host.next_end() == ENDED_BY_VIEWER
        fetched = [r[2] for r in gateway.seen("get")]
        # A description elsewhere is never fetched; one whose control URL is elsewhere is read
        # but no command is sent.
        assert fetched == ([] if place == "description" else ["/rootDesc.xml"])
        assert [r[0] for r in gateway.seen() if r[0] not in ("search", "answer", "get")] == []
        assert gateway.mappings() == {}


@pytest.mark.parametrize(
    "answer", [{"public": "10.9.9.9"}, {"lease": 0}], ids=["private-external", "no-lease"]
)
async def test_a_upnp_gateway_that_cannot_give_a_usable_mapping_gets_none(
    answer, world, pc, service, phone
):
    with UpnpGateway(GATEWAY, **{"public": PUBLIC, "lease": LEASE, **answer}) as gateway:
        host = Host(pc, service, phone)
        async with host.session() as viewer:
            await until(lambda: gateway.seen("GetExternalIPAddress"), "the external address asked")
            await asyncio.sleep(2)
            assert not [ice for ice in viewer.signals["ice"] if f" {gateway.public} " in ice["sdp"]]
            await viewer.end()
            assert await host.next_end() == ENDED_BY_VIEWER
        actions = [r[0] for r in gateway.seen() if r[0][0].isupper()]
        if "lease" in answer:
            # Made, found to have no lease, and given back at once.
            assert actions == [
                "GetExternalIPAddress",
                "AddAnyPortMapping",
                "GetSpecificPortMappingEntry",
                "GetSpecificPortMappingEntry",
                "DeletePortMapping",
            ]
        else:
            # Behind another NAT nothing is asked for.
            assert actions == ["GetExternalIPAddress"]
        assert gateway.mappings() == {}


async def within(seconds, condition, what):
    """`until` for what takes longer than its patience."""
    deadline = time.monotonic() + seconds
    while not (result := condition()):
        if time.monotonic() > deadline:
            raise TimeoutError(f"Waited {seconds} s for {what}")
        await asyncio.sleep(0.1)
    return result


# How the daemon names a mapping shows which protocol made it.
MADE_BY = {
    "pcp": r"PCP MAP [0-9a-f]{24}",
    "natpmp": r"NAT-PMP \d+ UDP",
    "upnp": r"Pelmar-[0-9A-F-]{36}",
}


@pytest.mark.parametrize("protocol", ["pcp", "natpmp", "upnp"])
async def test_a_real_gateway_forwards_the_port_renews_it_and_removes_it(
    protocol, world, pc, service, phone
):
    # The daemon answers only this protocol; the host tries PCP, NAT-PMP and UPnP in turn.
    with Miniupnpd(GATEWAY, PUBLIC, [protocol]) as gateway:
        host = Host(pc, service, phone)
        async with host.session() as viewer:
            mapped = lambda: [
                ice["sdp"] for ice in viewer.signals["ice"] if f" {PUBLIC} " in ice["sdp"]
            ]
            (candidate,) = await until(mapped, "the mapped candidate")
            fields = candidate.split()
            assert fields[2] == "udp" and "typ srflx" in candidate
            assert fields[fields.index("raddr") + 1] == pc.address
            external, internal = int(fields[5]), int(fields[fields.index("rport") + 1])
            assert gateway.forwarded() == [(external, pc.address, internal)], gateway.log()
            ((*lease, expiry, description),) = gateway.leases()
            assert lease == ["UDP", external, pc.address, internal]
            assert re.fullmatch(MADE_BY[protocol], description), description

            # The host asks for two minutes and renews after one, keeping the port.
            renewed = lambda: [l for l in gateway.leases() if l[4] > expiry + 30]
            (lease,) = await within(100, renewed, "a renewal")
            assert lease[:4] + lease[5:] == ("UDP", external, pc.address, internal, description)
            assert gateway.forwarded() == [(external, pc.address, internal)]
            assert mapped() == [candidate]
            await viewer.end()
            assert await host.next_end() == ENDED_BY_VIEWER
        await until(lambda: not gateway.leases(), "the mapping to be removed")
        assert gateway.forwarded() == [], gateway.log()
