#include "host/direct_mapping.h"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <objbase.h>
#include <bcrypt.h>
// clang-format on

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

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

enum class Protocol { none, pcp, natpmp };

struct Record {
  Protocol protocol = Protocol::none;
  EndpointKey local = 0;
  std::uint32_t externalAddress = 0;
  std::uint16_t externalPort = 0;
  std::uint32_t gateway = 0;
  std::uint32_t lifetime = 0;
  PcpNonce nonce{};
  Clock::time_point expiry;
  Clock::time_point nextRefresh;
  EndpointClaim claim;
  MappingMailbox::LastPublished last;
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
    } catch (...) {
      const std::lock_guard guard(state_->lock);
      state_->stop = true;
      state_->mailbox.stop();
    }
    for (auto& [key, record] : active_) unmapEndpoint(record);
    if (com) CoUninitialize();
    WSACleanup();
  }

 private:
  void loop() {
    while (!state_->stop) {
      std::map<EndpointKey, std::uint64_t> candidates;
      {
        const std::lock_guard guard(state_->lock);
        candidates = state_->mailbox.candidates();
      }
      for (auto it = active_.begin(); it != active_.end();) {
        if (candidates.contains(it->first) &&
            gateway_for_address(key_address(it->first)) == it->second.gateway) {
          ++it;
          continue;
        }
        takeDown(it->second);
        it = active_.erase(it);
      }
      for (const auto& [key, generation] : candidates) {
        if (state_->stop) break;
        step(key, generation);
      }
      std::erase_if(retryAt_, [&](const auto& entry) { return !candidates.contains(entry.first); });
      std::unique_lock guard(state_->lock);
      state_->wake.wait_for(guard, kWait);
    }
  }

  void step(EndpointKey key, std::uint64_t generation) {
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
      if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, record.nonce.data(),
                                          static_cast<ULONG>(record.nonce.size()),
                                          BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
        return;
      }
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
    // UPnP IGD is not spoken.
    return false;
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
  std::map<EndpointKey, Record> active_;
  std::map<EndpointKey, Clock::time_point> retryAt_;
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
    if (!state_->mailbox.addCandidate(key, generation)) return;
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
