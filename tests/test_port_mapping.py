"""PelmarWindows asks the network's gateway to forward a public port to its session's candidate,
renews the mapping and gives it back when the session ends."""

import pytest

from rig.pc import GATEWAY
from rig.pc.gateway import Gateway
from rig.peers.viewer import until
from tests.test_host_session import ENDED_BY_VIEWER, Host

PUBLIC = "45.33.20.9"
# Renewed after half of it.
LEASE = 4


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
