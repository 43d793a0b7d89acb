#include "host/direct_mapping.h"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <objbase.h>
#include <bcrypt.h>
// clang-format on

#include <miniupnpc.h>
#include <upnpcommands.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "base/session_id.h"
#include "host/ice_rules.h"

namespace pelmar {

using Clock = std::chrono::steady_clock;

struct DirectMapping::State {
  std::mutex lock;
  std::condition_variable wake;
  std::atomic<bool> stop = false;
  MappingMailbox mailbox;
};

namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 250ms;
constexpr auto kFirstRetry = 60s;
constexpr auto kClaimRetry = 1s;
constexpr auto kRefreshRetry = 3s;
constexpr auto kSlice = 50ms;
constexpr int kAttempts = 3;
constexpr std::size_t kMaxDatagram = 1100;
constexpr ULONG kAdapterBuffer = 16 * 1024;
constexpr ULONG kMaxAdapterBuffer = 1024 * 1024;
constexpr DWORD kSoftwareLoopback = 24;
constexpr int kDiscoveryMilliseconds = 700;
constexpr unsigned char kDiscoveryTtl = 2;
constexpr int kLanAddressBuffer = 64;
constexpr int kPortTries = 3;
constexpr const char* kUdp = "UDP";
constexpr const char* kAnyRemoteHost = "";
constexpr const char* kUpnpLease = "120";
// UPnP error codes.
constexpr int kInvalidAction = 401;
constexpr int kInvalidArgs = 402;
constexpr int kNoSuchEntry = 714;
constexpr int kConflict = 718;

enum class Protocol { none, pcp, natpmp, upnp };

struct Record {
  Protocol protocol = Protocol::none;
  EndpointKey local = 0;
  std::uint32_t externalAddress = 0;
  std::uint16_t externalPort = 0;
  std::uint32_t gateway = 0;
  std::uint32_t lifetime = 0;
  PcpNonce nonce{};
  // UPnP only: where the gateway takes its commands, and the text that marks our entries.
  std::string controlUrl;
  std::string serviceType;
  std::string description;
  Clock::time_point expiry;
  Clock::time_point nextRefresh;
  EndpointClaim claim;
  MappingMailbox::LastPublished last;
};

std::string dotted(std::uint32_t address) {
  in_addr value{};
  value.s_addr = htonl(address);
  char text[INET_ADDRSTRLEN] = {};
  return inet_ntop(AF_INET, &value, text, sizeof text) != nullptr ? text : "";
}

std::optional<std::uint32_t> parse_ipv4(const char* text) {
  in_addr value{};
  if (inet_pton(AF_INET, text, &value) != 1) return std::nullopt;
  return ntohl(value.s_addr);
}

bool random_bytes(void* buffer, std::size_t size) {
  return BCRYPT_SUCCESS(BCryptGenRandom(nullptr, static_cast<PUCHAR>(buffer),
                                        static_cast<ULONG>(size), BCRYPT_USE_SYSTEM_PREFERRED_RNG));
}

// 49152 to 65535.
std::optional<std::uint16_t> random_dynamic_port() {
  std::uint16_t bits = 0;
  if (!random_bytes(&bits, sizeof bits)) return std::nullopt;
  return static_cast<std::uint16_t>((bits & 0x3FFF) + 0xC000);
}

struct DeviceListFree {
  void operator()(UPNPDev* devices) const { freeUPNPDevlist(devices); }
};

sockaddr_in ipv4(std::uint32_t address, std::uint16_t port) {
  sockaddr_in socketAddress{};
  socketAddress.sin_family = AF_INET;
  socketAddress.sin_addr.s_addr = htonl(address);
  socketAddress.sin_port = htons(port);
  return socketAddress;
}

class UdpSocket {
 public:
  UdpSocket() : socket_(::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP)) {}
  ~UdpSocket() {
    if (socket_ != INVALID_SOCKET) closesocket(socket_);
  }
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  SOCKET get() const { return socket_; }

 private:
  SOCKET socket_;
};

// One request to the gateway's port, sent up to three times with doubling waits. Empty when
// nothing came back, when stopping, and always for a one-shot send.
std::vector<std::uint8_t> gateway_exchange(std::uint32_t local, std::uint32_t gateway,
                                           const std::vector<std::uint8_t>& request,
                                           const std::atomic<bool>& stop, bool oneShot) {
  const UdpSocket udp;
  if (udp.get() == INVALID_SOCKET) return {};
  const sockaddr_in from = ipv4(local, 0);
  const sockaddr_in to = ipv4(gateway, kGatewayPort);
  u_long nonBlocking = 1;
  if (bind(udp.get(), reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
      connect(udp.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 ||
      ioctlsocket(udp.get(), FIONBIO, &nonBlocking) != 0) {
    return {};
  }
  if (!oneShot && stop) return {};
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const int size = static_cast<int>(request.size());
    if (send(udp.get(), reinterpret_cast<const char*>(request.data()), size, 0) != size) return {};
    if (oneShot) return {};
    const auto until = Clock::now() + 250ms * (1 << attempt);
    while (!stop && Clock::now() < until) {
      fd_set readable;
      FD_ZERO(&readable);
      FD_SET(udp.get(), &readable);
      timeval slice{0, static_cast<long>(std::chrono::microseconds(kSlice).count())};
      if (select(0, &readable, nullptr, nullptr, &slice) <= 0) continue;
      std::vector<std::uint8_t> reply(kMaxDatagram);
      const int got =
          recv(udp.get(), reinterpret_cast<char*>(reply.data()), static_cast<int>(reply.size()), 0);
      if (got >= 1) {
        reply.resize(static_cast<std::size_t>(got));
        return reply;
      }
    }
    if (stop) return {};
  }
  return {};
}

// The private-range gateway of the adapter that has this address; 0 when there is none.
std::uint32_t gateway_for_address(std::uint32_t address) {
  constexpr ULONG flags = GAA_FLAG_INCLUDE_GATEWAYS | GAA_FLAG_SKIP_ANYCAST |
                          GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = kAdapterBuffer;
  std::vector<std::uint8_t> buffer(size);
  auto adapters = [&] { return reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); };
  ULONG result = GetAdaptersAddresses(AF_INET, flags, nullptr, adapters(), &size);
  if (result == ERROR_BUFFER_OVERFLOW) {
    if (size > kMaxAdapterBuffer) return 0;
    buffer.resize(size);
    result = GetAdaptersAddresses(AF_INET, flags, nullptr, adapters(), &size);
  }
  if (result != NO_ERROR) return 0;
  const auto ipv4_of = [](const SOCKET_ADDRESS& socketAddress) -> std::optional<std::uint32_t> {
    if (socketAddress.lpSockaddr == nullptr ||
        socketAddress.iSockaddrLength < static_cast<int>(sizeof(sockaddr_in)) ||
        socketAddress.lpSockaddr->sa_family != AF_INET) {
      return std::nullopt;
    }
    return ntohl(reinterpret_cast<const sockaddr_in*>(socketAddress.lpSockaddr)->sin_addr.s_addr);
  };
  for (auto* adapter = adapters(); adapter != nullptr; adapter = adapter->Next) {
    if (adapter->OperStatus != IfOperStatusUp || adapter->IfType == kSoftwareLoopback) continue;
    bool hasAddress = false;
    for (auto* unicast = adapter->FirstUnicastAddress; unicast != nullptr; unicast = unicast->Next)
      hasAddress = hasAddress || ipv4_of(unicast->Address) == address;
    if (!hasAddress) continue;
    for (auto* gateway = adapter->FirstGatewayAddress; gateway != nullptr;
         gateway = gateway->Next) {
      const auto found = ipv4_of(gateway->Address);
      if (found && is_private_ipv4(*found)) return *found;
    }
  }
  return 0;
}

class MappingThread {
 public:
  explicit MappingThread(std::shared_ptr<DirectMapping::State> state) : state_(std::move(state)) {}

  void run() {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return;
    const bool com = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    try {
      loop();
      for (auto& [key, record] : active_) unmapEndpoint(record);
    } catch (...) {
      // The thread ends; what it mapped lapses at the end of its lease.
      const std::lock_guard guard(state_->lock);
      state_->stop = true;
      state_->mailbox.stop();
    }
    if (com) CoUninitialize();
    WSACleanup();
  }

 private:
  void loop() {
    while (!state_->stop) {
      std::vector<MappingCandidate> candidates;
      {
        const std::lock_guard guard(state_->lock);
        candidates = state_->mailbox.candidates();
      }
      const auto listed = [&](EndpointKey key) {
        return std::ranges::any_of(candidates,
                                   [&](const MappingCandidate& c) { return c.key == key; });
      };
      for (auto it = active_.begin(); it != active_.end();) {
        if (listed(it->first) &&
            gateway_for_address(key_address(it->first)) == it->second.gateway) {
          ++it;
          continue;
        }
        takeDown(it->second);
        it = active_.erase(it);
      }
      for (const MappingCandidate& candidate : candidates) {
        if (state_->stop) break;
        step(candidate);
      }
      std::erase_if(retryAt_, [&](const auto& entry) { return !listed(entry.first); });
      std::unique_lock guard(state_->lock);
      state_->wake.wait_for(guard, kWait);
    }
  }

  void step(const MappingCandidate& candidate) {
    const auto [key, generation] = candidate;
    const auto now = Clock::now();
    const auto found = active_.find(key);
    if (found == active_.end()) {
      const auto retry = retryAt_.find(key);
      if (retry != retryAt_.end() && now < retry->second) return;
      retryAt_[key] = now + kFirstRetry;
      Record record;
      record.local = key;
      record.gateway = gateway_for_address(key_address(key));
      if (record.gateway == 0) return;
      record.claim = claim_endpoint(record.gateway, key);
      if (!record.claim) {
        retryAt_[key] = now + kClaimRetry;
        return;
      }
      if (!random_bytes(record.nonce.data(), record.nonce.size())) return;
      if (!mapEndpoint(record, true)) return;
      granted(record);
      publish(active_.emplace(key, std::move(record)).first->second, generation);
      return;
    }
    Record& record = found->second;
    if (now < record.nextRefresh) {
      publish(record, generation);
    } else if (now >= record.expiry) {
      takeDown(record);
      active_.erase(found);
    } else if (mapEndpoint(record, false)) {
      granted(record);
      publish(record, generation);
    } else {
      record.nextRefresh = now + kRefreshRetry;
      if (record.protocol == Protocol::none) {
        unpublish(key);
        active_.erase(found);
      }
    }
  }

  static void granted(Record& record) {
    const auto now = Clock::now();
    record.expiry = now + std::chrono::seconds(record.lifetime);
    record.nextRefresh = now + refresh_delay(record.lifetime);
  }

  void publish(Record& record, std::uint64_t generation) {
    const std::lock_guard guard(state_->lock);
    state_->mailbox.publish(
        {record.local, record.externalAddress, record.externalPort, generation, record.expiry},
        Clock::now(), record.last);
  }

  void unpublish(EndpointKey key) {
    const std::lock_guard guard(state_->lock);
    state_->mailbox.unpublish(key);
  }

  void takeDown(Record& record) {
    unpublish(record.local);
    unmapEndpoint(record);
  }

  bool mapEndpoint(Record& record, bool create) {
    if (state_->stop || record.gateway == 0) return false;
    if (create || record.protocol == Protocol::pcp) {
      const auto reply =
          exchange(record, pcp_map_request(record.local, record.nonce, kRequestedLifetime,
                                           record.externalAddress, record.externalPort));
      if (const auto mapping = pcp_map_response(reply, record.local, record.nonce)) {
        take(record, Protocol::pcp, *mapping);
        return true;
      }
      if (!create) return false;
    }
    if (create || record.protocol == Protocol::natpmp) {
      const auto address = natpmp_address_response(exchange(record, natpmp_address_request()));
      if (address) {
        const auto reply = exchange(
            record, natpmp_map_request(record.local, record.externalPort, kRequestedLifetime));
        if (auto mapping = natpmp_map_response(reply, record.local)) {
          mapping->externalAddress = *address;
          take(record, Protocol::natpmp, *mapping);
          return true;
        }
      }
      if (!create) return false;
    }
    return mapOnce(record, create);
  }

  // UPnP IGD: finds the gateway's device when creating, then asks it for a port and checks
  // that the entry it made is ours.
  bool mapOnce(Record& record, bool create) {
    if (state_->stop) return false;
    const std::string local = dotted(key_address(record.local));
    if (create && !findDevice(record, local)) return false;
    if (!create && !verifyUPnP(record)) return false;

    char externalText[40] = {};
    if (UPNP_GetExternalIPAddress(record.controlUrl.c_str(), record.serviceType.c_str(),
                                  externalText) != UPNPCOMMAND_SUCCESS) {
      return false;
    }
    const auto external = parse_ipv4(externalText);
    if (!external || !is_public_ipv4(*external) || state_->stop) return false;

    const std::string internalPort = std::to_string(key_port(record.local));
    const char* control = record.controlUrl.c_str();
    const char* service = record.serviceType.c_str();
    const char* description = record.description.c_str();
    if (!create) {
      if (UPNP_AddPortMapping(control, service, std::to_string(record.externalPort).c_str(),
                              internalPort.c_str(), local.c_str(), description, kUdp,
                              kAnyRemoteHost, kUpnpLease) != UPNPCOMMAND_SUCCESS) {
        return false;
      }
      record.externalAddress = *external;
    } else {
      const auto suggested = random_dynamic_port();
      if (!suggested) return false;
      char reserved[16] = {};
      const int result = UPNP_AddAnyPortMapping(
          control, service, std::to_string(*suggested).c_str(), internalPort.c_str(), local.c_str(),
          description, kUdp, kAnyRemoteHost, kUpnpLease, reserved);
      if ((result == kInvalidAction || result == kInvalidArgs) && !state_->stop) {
        // An IGD of the first version knows only AddPortMapping: pick a free port ourselves.
        if (!addAnyPort(record, local, internalPort, reserved)) return false;
      } else if (result != UPNPCOMMAND_SUCCESS) {
        return false;
      }
      record.externalAddress = *external;
      record.externalPort = upnp_port(reserved).value_or(0);
      record.protocol = Protocol::upnp;
    }

    std::uint32_t lease = 0;
    const bool ours = verifyUPnP(record, &lease);
    if (record.externalPort != 0 && ours && lease != 0 && !state_->stop) {
      record.lifetime = lease;
      return true;
    }
    if (!create && !ours && !state_->stop) return false;
    unmapEndpoint(record);
    record.protocol = Protocol::none;
    return false;
  }

  // Looks for the gateway's own IGD among the devices that answer on this candidate's network.
  bool findDevice(Record& record, const std::string& local) {
    int error = 0;
    const std::unique_ptr<UPNPDev, DeviceListFree> devices(
        upnpDiscover(kDiscoveryMilliseconds, local.c_str(), nullptr, 0, 0, kDiscoveryTtl, &error));
    for (UPNPDev* device = devices.get(); device != nullptr && !state_->stop;
         device = device->pNext) {
      if (!url_host_is_gateway(device->descURL, record.gateway)) continue;
      UPNPUrls urls{};
      IGDdatas data{};
      char lan[kLanAddressBuffer] = {};
      if (UPNP_GetIGDFromUrl(device->descURL, &urls, &data, lan, sizeof lan) != 1) {
        FreeUPNPUrls(&urls);
        continue;
      }
      if (!url_host_is_gateway(urls.controlURL, record.gateway) || local != lan) {
        FreeUPNPUrls(&urls);
        continue;
      }
      record.controlUrl = urls.controlURL;
      record.serviceType = data.first.servicetype;
      FreeUPNPUrls(&urls);
      // Throws when no GUID can be made, which ends the thread.
      record.description = "Pelmar-" + new_session_id();
      return true;
    }
    return false;
  }

  // Up to three random ports that the gateway has no entry for. On success `reserved` holds the
  // port taken.
  bool addAnyPort(const Record& record, const std::string& local, const std::string& internalPort,
                  char (&reserved)[16]) {
    const char* control = record.controlUrl.c_str();
    const char* service = record.serviceType.c_str();
    for (int tries = 0; tries < kPortTries; ++tries) {
      const auto port = random_dynamic_port();
      if (!port) return false;
      const std::string portText = std::to_string(*port);
      char client[16] = {};
      char clientPort[6] = {};
      char description[80] = {};
      char enabled[4] = {};
      char lease[16] = {};
      if (UPNP_GetSpecificPortMappingEntry(control, service, portText.c_str(), kUdp, kAnyRemoteHost,
                                           client, clientPort, description, enabled,
                                           lease) != kNoSuchEntry ||
          state_->stop) {
        if (state_->stop) return false;
        continue;
      }
      const int result = UPNP_AddPortMapping(
          control, service, portText.c_str(), internalPort.c_str(), local.c_str(),
          record.description.c_str(), kUdp, kAnyRemoteHost, kUpnpLease);
      if (result == UPNPCOMMAND_SUCCESS) {
        std::snprintf(reserved, sizeof reserved, "%s", portText.c_str());
        return true;
      }
      if (result != kConflict) return false;
    }
    return false;
  }

  // Whether the gateway's entry for our external port is still the one we made.
  bool verifyUPnP(const Record& record, std::uint32_t* lease = nullptr) {
    char client[16] = {};
    char port[6] = {};
    char description[80] = {};
    char enabled[4] = {};
    char duration[16] = {};
    if (UPNP_GetSpecificPortMappingEntry(record.controlUrl.c_str(), record.serviceType.c_str(),
                                         std::to_string(record.externalPort).c_str(), kUdp,
                                         kAnyRemoteHost, client, port, description, enabled,
                                         duration) != UPNPCOMMAND_SUCCESS) {
      return false;
    }
    if (parse_ipv4(client) != key_address(record.local) ||
        upnp_port(port) != key_port(record.local) || record.description != description ||
        std::string_view(enabled) != "1") {
      return false;
    }
    if (lease != nullptr) {
      *lease = upnp_lease(duration);
    }
    return true;
  }

  static void take(Record& record, Protocol protocol, const GrantedMapping& mapping) {
    record.protocol = protocol;
    record.externalAddress = mapping.externalAddress;
    record.externalPort = mapping.externalPort;
    record.lifetime = mapping.lifetime;
  }

  std::vector<std::uint8_t> exchange(const Record& record,
                                     const std::vector<std::uint8_t>& request) {
    return gateway_exchange(key_address(record.local), record.gateway, request, state_->stop,
                            false);
  }

  void unmapEndpoint(const Record& record) {
    if (record.protocol == Protocol::upnp) {
      // An entry that is no longer ours is left alone.
      if (verifyUPnP(record)) {
        UPNP_DeletePortMapping(record.controlUrl.c_str(), record.serviceType.c_str(),
                               std::to_string(record.externalPort).c_str(), kUdp, kAnyRemoteHost);
      }
      return;
    }
    const std::uint32_t local = key_address(record.local);
    if (record.protocol == Protocol::pcp) {
      gateway_exchange(local, record.gateway,
                       pcp_map_request(record.local, record.nonce, 0, record.externalAddress,
                                       record.externalPort),
                       state_->stop, true);
    } else if (record.protocol == Protocol::natpmp) {
      gateway_exchange(local, record.gateway,
                       natpmp_map_request(record.local, record.externalPort, 0), state_->stop,
                       true);
    }
  }

  const std::shared_ptr<DirectMapping::State> state_;
  std::map<EndpointKey, Record, EndpointOrder> active_;
  std::map<EndpointKey, Clock::time_point, EndpointOrder> retryAt_;
};

}  // namespace

std::unique_ptr<DirectMapping> DirectMapping::start() {
  auto state = std::make_shared<State>();
  std::thread([state] { MappingThread(state).run(); }).detach();
  return std::unique_ptr<DirectMapping>(new DirectMapping(std::move(state)));
}

DirectMapping::~DirectMapping() { stop(); }

void DirectMapping::addCandidate(EndpointKey key, std::uint64_t generation) {
  {
    const std::lock_guard guard(state_->lock);
    if (!state_->mailbox.addCandidate({key, generation})) return;
  }
  state_->wake.notify_all();
}

void DirectMapping::removeCandidate(EndpointKey key) {
  {
    const std::lock_guard guard(state_->lock);
    state_->mailbox.removeCandidate(key);
  }
  state_->wake.notify_all();
}

void DirectMapping::clear() {
  {
    const std::lock_guard guard(state_->lock);
    state_->mailbox.clear();
  }
  state_->wake.notify_all();
}

void DirectMapping::stop() {
  {
    const std::lock_guard guard(state_->lock);
    state_->stop = true;
    state_->mailbox.stop();
  }
  state_->wake.notify_all();
}

std::vector<PublishedMapping> DirectMapping::takeMappings() {
  const std::lock_guard guard(state_->lock);
  return state_->mailbox.takeMappings(Clock::now());
}

void DirectMapping::addCandidate(Ipv4Endpoint local, std::uint32_t generation) {
  addCandidate(endpoint_key(local.address, local.port), generation);
}

void DirectMapping::removeCandidate(Ipv4Endpoint local) {
  removeCandidate(endpoint_key(local.address, local.port));
}

std::vector<PortMapper::Mapping> DirectMapping::liveMappings() {
  std::vector<Mapping> mappings;
  for (const PublishedMapping& entry : takeMappings()) {
    if (entry.generation > UINT32_MAX) continue;
    mappings.push_back({{key_address(entry.local), key_port(entry.local)},
                        {entry.externalAddress, entry.externalPort},
                        static_cast<std::uint32_t>(entry.generation)});
  }
  return mappings;
}

std::unique_ptr<PortMapper> make_port_mapper() { return DirectMapping::start(); }

}  // namespace pelmar
