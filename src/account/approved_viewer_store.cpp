#include "account/approved_viewer_store.h"

#include <algorithm>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/dpapi.h"
#include "base/error.h"
#include "base/registry.h"
#include "base/session_id.h"
#include "base/text.h"
#include "base/unicode.h"
#include "protocol/device_list.h"

namespace pelmar {
namespace {

constexpr std::size_t kMaxViewers = 128;
constexpr std::size_t kMaxUserIdBytes = 256;
constexpr std::size_t kMaxRevisionLength = 64;
constexpr std::size_t kMaxDocumentBytes = 60'000;

bool is_name(const std::string& name) {
  return !name.empty() && name.size() <= kMaxDeviceNameBytes;
}

void require_id_and_name(const std::string& id, const std::string& name) {
  require(is_key_id(id) && is_name(name) && !utf8_to_wide_or_empty(name).empty(),
          "기기 이름이나 신원을 확인하지 못했어요.");
}

auto has_id(const std::string& id) {
  return [&id](const Json& entry) { return entry.at("id") == id; };
}

bool is_remembered(const Json& entry) { return entry.value("remembered", true); }

Json new_entry(const std::string& id, const std::string& name, bool remembered,
               const ViewerPermissions& permissions) {
  return {{"id", id},
          {"name", name},
          {"approvedAt", unix_seconds()},
          {"remembered", remembered},
          {"permissions", viewer_permissions_json(permissions)}};
}

}  // namespace

ApprovedViewerStore ApprovedViewerStore::load(const std::string& deviceId,
                                              const std::string& userId, std::wstring keyPath) {
  require(is_key_id(deviceId) && !userId.empty() && userId.size() <= kMaxUserIdBytes,
          "승인 목록의 계정 범위를 확인하지 못했어요.");
  ApprovedViewerStore store(std::move(keyPath), sha256_hex(bytes_of(deviceId + '\n' + userId)));

  const Registry key(HKEY_CURRENT_USER, store.keyPath_);
  const std::wstring name = utf8_to_wide(store.scope_);
  const LSTATUS present = key.probe(name.c_str(), RRF_RT_REG_BINARY);
  if (is_missing(present)) return store;
  const auto sealed = key.readBinary(name.c_str());
  const bool usableSize =
      sealed.status != ERROR_MORE_DATA && !(sealed.ok() && sealed.value.empty());
  require(present == ERROR_SUCCESS && usableSize,
          "저장된 승인 목록을 확인하지 못했어요. 기존 정보는 유지돼요.");
  require(sealed.ok(), "승인 목록 읽기에 실패했어요.");

  std::optional<Bytes> plain = unprotect_data(sealed.value, bytes_of(store.scope_));
  require(plain.has_value(), "승인 목록 보호를 확인하지 못했어요.");
  const WipeOnExit wipePlain(*plain);
  store.adopt(parse_json(text_of(*plain), plain->size()));
  return store;
}

void ApprovedViewerStore::adopt(const Json& document) {
  const auto version = json_int(document, "version");
  const Json* viewers = json_member(document, "viewers");
  require((version == 1 || version == 2) && json_string(document, "scope") == scope_ && viewers &&
              viewers->is_array() && viewers->size() <= kMaxViewers,
          "승인 목록 형식이 맞지 않아요.");
  // Version 1 had no revision.
  revision_ = document.value("revision", sha256_hex(bytes_of(document.dump())));
  require(!revision_.empty() && revision_.size() <= kMaxRevisionLength,
          "승인 목록 버전을 확인하지 못했어요.");

  for (const Json& entry : *viewers) {
    const std::string id = entry.at("id");
    require(is_key_id(id) && is_name(entry.at("name")) && json_int64(entry, "approvedAt") &&
                (!entry.contains("remembered") || entry.at("remembered").is_boolean()) &&
                !hasEntry(id),
            "승인 기기 정보를 확인하지 못했어요.");
    if (const Json* permissions = json_member(entry, "permissions")) {
      parse_viewer_permissions(*permissions);
    }
    viewers_.push_back(entry);
  }
}

void ApprovedViewerStore::save(Json::array_t viewers) {
  std::string revision = new_session_id();
  std::string plain =
      Json{{"version", 2}, {"scope", scope_}, {"revision", revision}, {"viewers", viewers}}.dump();
  const WipeOnExit wipePlain(plain);
  require(plain.size() <= kMaxDocumentBytes, "승인 목록이 너무 커요.");
  const auto sealed = protect_data(bytes_of(plain), L"Pelmar approved viewers", bytes_of(scope_));
  require(sealed.has_value(), "기기 승인을 보호하지 못했어요.");
  const Registry key(HKEY_CURRENT_USER, keyPath_);
  require(key.writeBinary(utf8_to_wide(scope_).c_str(), *sealed) == ERROR_SUCCESS,
          "기기 승인을 저장하지 못했어요.");
  viewers_ = std::move(viewers);
  revision_ = std::move(revision);
}

std::string ApprovedViewerStore::revisionToken() const {
  return sha256_hex(bytes_of(scope_ + '\n' + revision_));
}

const Json* ApprovedViewerStore::find(const std::string& id) const {
  const auto entry = std::ranges::find_if(viewers_, has_id(id));
  return entry == viewers_.end() ? nullptr : &*entry;
}

bool ApprovedViewerStore::hasEntry(const std::string& id) const { return find(id) != nullptr; }

bool ApprovedViewerStore::isRemembered(const std::string& id) const {
  const Json* entry = find(id);
  return entry && is_remembered(*entry);
}

Json ApprovedViewerStore::rememberedViewers() const {
  Json::array_t remembered;
  std::ranges::copy_if(viewers_, std::back_inserter(remembered), is_remembered);
  return remembered;
}

ViewerPermissions ApprovedViewerStore::permissionsFor(const std::string& id) const {
  require(is_key_id(id), "기기 신원을 확인하지 못했어요.");
  const Json* entry = find(id);
  const Json* permissions = entry ? json_member(*entry, "permissions") : nullptr;
  return permissions ? parse_viewer_permissions(*permissions) : ViewerPermissions{};
}

void ApprovedViewerStore::remember(const std::string& id, const std::string& name) {
  require_id_and_name(id, name);
  Json::array_t viewers = viewers_;
  std::erase_if(viewers, has_id(id));
  require(viewers.size() < kMaxViewers, "저장할 수 있는 기기 승인 수를 넘었어요.");
  viewers.push_back(new_entry(id, name, /*remembered=*/true, permissionsFor(id)));
  save(std::move(viewers));
}

void ApprovedViewerStore::setPermissions(const std::string& id, const std::string& name,
                                         const ViewerPermissions& permissions) {
  require_id_and_name(id, name);
  Json::array_t viewers = viewers_;
  if (const auto entry = std::ranges::find_if(viewers, has_id(id)); entry != viewers.end()) {
    entry->update({{"name", name}, {"permissions", viewer_permissions_json(permissions)}});
  } else {
    require(viewers.size() < kMaxViewers, "저장할 수 있는 기기 수를 넘었어요.");
    viewers.push_back(new_entry(id, name, /*remembered=*/false, permissions));
  }
  save(std::move(viewers));
}

void ApprovedViewerStore::forget(const std::string& id) {
  Json::array_t viewers = viewers_;
  if (const auto entry = std::ranges::find_if(viewers, has_id(id)); entry != viewers.end()) {
    (*entry)["remembered"] = false;
  }
  save(std::move(viewers));
}

void ApprovedViewerStore::forgetAll() {
  Json::array_t viewers = viewers_;
  for (Json& entry : viewers) entry["remembered"] = false;
  save(std::move(viewers));
}

void ApprovedViewerStore::revoke(const std::string& id) {
  require(is_key_id(id), "잘못된 승인 기기예요.");
  Json::array_t viewers = viewers_;
  std::erase_if(viewers, has_id(id));
  save(std::move(viewers));
}

}  // namespace pelmar
