/*
 * Transfers one file at a time between a shared folder and a peer, as a state machine driven by
 * JSON messages. To receive, an offer creates a partial file, chunks extend it in strict order,
 * and finish verifies the hash and renames it. To send, a file is hashed and offered, then each
 * ready or ack draws the next chunk until finish is sent. The receiving, sending and completed
 * members hold the state, and a journal, present only with a named peer, lets a new engine resume
 * it. An exception in any step becomes a failure message and usually drops the transfer.
 */
#include "files/file_transfer.h"

#include <openssl/sha.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/session_id.h"
#include "base/unicode.h"
#include "files/shared_path.h"

namespace pelmar {
namespace {

constexpr std::size_t kHashBlockBytes = 262'144;
constexpr std::size_t kListingBatch = 32;
constexpr std::uint32_t kListedPages = 5;
// 8 characters of prefix, 36 of id and 8 of suffix.
constexpr std::size_t kPartialNameLength = 52;

constexpr const char* kFailed =
    "파일 전송을 완료하지 못했어요. 파일 이름·권한·남은 공간을 확인한 뒤 다시 시도해 주세요.";
constexpr const char* kNothingToResume = "이어받을 전송이 없어요. 파일을 다시 선택해 주세요.";

// Builds the one-member object that `receive` also demands: the kind is the key, and the body
// holds its arguments as "_0", "_1" and so on.
Json message(const char* kind, Json body) { return {{kind, std::move(body)}}; }

// Members of manifests and checkpoints; a wrong type is the JSON library's error.
const std::string& text(const Json& value) { return value.get_ref<const std::string&>(); }
std::uint64_t size_of(const Json& manifest) { return manifest.at("size").get<std::uint64_t>(); }

std::wstring joined(const std::wstring& folder, std::wstring_view name) {
  std::wstring path = folder;
  if (!path.empty() && path.back() != L'\\' && path.back() != L'/') path += L'\\';
  return path += name;
}

std::string narrow(const std::wstring& text) {
  std::string result = wide_to_utf8_or_empty(text);
  require_transfer(!result.empty());
  return result;
}

// Checks the whole shape before a name from a checkpoint is used as a path, so that a damaged
// checkpoint cannot lead to another file being opened or deleted.
bool is_partial_name(const std::string& name) {
  if (name.size() != kPartialNameLength || !name.starts_with(".pelmar-") ||
      !name.ends_with(".partial")) {
    return false;
  }
  try {
    parse_transfer_id(name.substr(8, 36));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Waits for `flag` to hold `value`. The waits here last about one block's hash, a fraction of a
// millisecond, which a lock and an event would cost as much again in kernel calls; so the thread
// spins briefly, then yields, and sleeps only when the other side is held up for long (a cold
// disk).
void await_flag(const std::atomic<bool>& flag, bool value) {
  // The acquire load pairs with the release stores of BlockHasher, so whoever sees the flag change
  // also sees the data written before it.
  for (unsigned turns = 0; flag.load(std::memory_order_acquire) != value; ++turns) {
    if (turns < 64) {
      YieldProcessor();
    } else if (turns < 4'096) {
      SwitchToThread();
    } else {
      Sleep(1);
    }
  }
}

// SHA-256 on a thread of its own, one block at a time. `add` returns once the block before
// is digested, so the caller may refill that one while this one is hashed.
class BlockHasher {
 public:
  BlockHasher() {
    SHA256_Init(&context_);
    // Started after the context is initialised, because the thread uses it as soon as a block
    // arrives.
    thread_ = std::jthread([this] { run(); });
  }
  BlockHasher(const BlockHasher&) = delete;
  BlockHasher& operator=(const BlockHasher&) = delete;
  ~BlockHasher() {
    // Joined before the caller's blocks go away.
    await_flag(pending_, false);
    // A null pointer is the signal to quit, so it may be set only when no block is pending.
    bytes_ = nullptr;
    pending_.store(true, std::memory_order_release);
    thread_.join();
  }

  void add(const std::uint8_t* bytes, std::size_t size) {
    await_flag(pending_, false);
    bytes_ = bytes;
    size_ = size;
    pending_.store(true, std::memory_order_release);
  }

  // Waits for the last block before closing the digest. It ends the context, so no `add` may
  // follow.
  Sha256Digest finish() {
    await_flag(pending_, false);
    Sha256Digest digest{};
    SHA256_Final(digest.data(), &context_);
    return digest;
  }

 private:
  void run() {
    while (true) {
      await_flag(pending_, true);
      // No bytes: the owner is done.
      if (bytes_ == nullptr) return;
      SHA256_Update(&context_, bytes_, size_);
      pending_.store(false, std::memory_order_release);
    }
  }

  SHA256_CTX context_;
  // Set by the owner with a block in `bytes_`, cleared by the hasher once it is digested.
  std::atomic<bool> pending_ = false;
  // Belongs, with `size_`, to the owner while `pending_` is false and to the hasher while it is
  // true; the flag is the only synchronisation.
  const std::uint8_t* bytes_ = nullptr;
  std::size_t size_ = 0;
  std::jthread thread_;
};

// Opens a partial file of the transfer folder for writing and deletion, sharing nothing.
Handle open_partial(const std::wstring& path) {
  return Handle(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr,
                            OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

}  // namespace

WindowsFileTransfer::WindowsFileTransfer(std::wstring root, const std::string& peer,
                                         const std::wstring& journalFolder)
    : root_(std::move(root)), rootFolder_(open_shared_root(root_)) {
  // Without a peer there is no journal, and transfers then end with the engine.
  if (!peer.empty()) {
    journal_ = std::make_unique<TransferJournal>(
        root_, peer, journalFolder.empty() ? transfer_journal_folder() : journalFolder);
  }
}

std::vector<Json> WindowsFileTransfer::receive(const Json& incoming) {
  try {
    require_transfer(incoming.is_object() && incoming.size() == 1 &&
                     incoming.begin().value().is_object());
    return handle(incoming.begin().key(), incoming.begin().value());
  } catch (...) {
    // An empty partial name together with a completed manifest means that finish failed after the
    // rename, for example while recording it. The completed state is kept, so a repeated offer or
    // a resume can still be answered.
    if (receiving_ && completed_ && receiving_->file.partialName().empty()) {
      // The file already bears its name; only what came after failed.
      receiving_.reset();
    } else if (!(stopping && !discard)) {
      // Skipped during a shutdown without discard, because closing here would delete the partial
      // file and the checkpoint that a later resume needs.
      closeFiles();
    }
    return {message("failure", {{"_0", kFailed}})};
  }
}

std::vector<Json> WindowsFileTransfer::handle(const std::string& kind, const Json& body) {
  if (kind == "cancel") {
    // An earlier engine's checkpoint is loaded first, so that its transfer can be recognised by id
    // and cancelled too. Cancel and failure are handled ahead of the discard and stopping test, so
    // they still work then.
    restore(false);
    const std::string id = parse_transfer_id(body.at("_0"));
    if ((receiving_ && text(receiving_->manifest.at("id")) == id) ||
        (sending_ && text(sending_->manifest.at("id")) == id) ||
        (completed_ && text(completed_->at("id")) == id)) {
      closeFiles();
    }
    return {};
  }
  if (kind == "failure") {
    closeFiles();
    return {};
  }
  require_transfer(!discard && !stopping);
  // Only an explicit resume insists that the checkpoint be valid; an offer or a get goes on
  // without it.
  if (kind == "resume" || kind == "offer" || kind == "get") restore(kind == "resume");

  if (kind == "resume") {
    if (receiving_) {
      require_transfer(canReceive);
      return {
          message("ready", {{"_0", receiving_->manifest.at("id")}, {"_1", receiving_->position}})};
    }
    if (sending_) {
      require_transfer(canSend);
      return {message("offer", {{"_0", sending_->manifest}})};
    }
    if (completed_) {
      require_transfer(canReceive);
      return {message("complete", {{"_0", completed_->at("id")}})};
    }
    return {message("failure", {{"_0", kNothingToResume}})};
  }

  if (kind == "list") {
    require_transfer(canSend);
    std::vector<Json> replies;
    Json batch = Json::array();
    // Directories, files over the size limit and overlong names are left out. Seventy eligible
    // files give batches of 32, 32 and 6; no eligible file still gives one empty listing, so the
    // peer always has an answer.
    for (std::uint32_t page = 0; page < kListedPages; ++page) {
      const FolderListing listing = rootFolder_.listFolder("", page, std::nullopt);
      for (const Json& entry : listing.entries) {
        require_transfer(entry.at("directory").is_boolean());
        const std::string& name = text(entry.at("name"));
        if (entry.at("directory").get<bool>() || size_of(entry) > kMaxTransferBytes ||
            name.size() > kMaxTransferNameBytes) {
          continue;
        }
        batch.push_back({{"id", name}, {"size", entry.at("size")}});
        if (batch.size() == kListingBatch) {
          replies.push_back(message("listing", {{"_0", std::exchange(batch, Json::array())}}));
        }
      }
      if (!listing.nextPage) break;
    }
    if (!batch.empty() || replies.empty()) replies.push_back(message("listing", {{"_0", batch}}));
    require_transfer(canSend && !discard);
    return replies;
  }

  if (kind == "offer") {
    require_transfer(canReceive && !sending_);
    const Json manifest = validate_file_offer(body.at("_0"));
    const std::string id = text(manifest.at("id"));
    // The peer may offer a finished file again if it missed the completion. The named file is
    // checked afresh, since it may have changed, and no bytes are sent twice.
    if (completed_ && *completed_ == manifest) {
      TransferFile file = openNamed(text(manifest.at("name")));
      require_transfer(transfer_file_size(file.get()) == size_of(manifest));
      require_transfer(hashFile(file.get(), Which::receive) == text(manifest.at("sha256")));
      return {message("complete", {{"_0", id}})};
    }
    if (receiving_) {
      // A repeated offer continues the current transfer only if id, name, size and hash all match;
      // the ready below then carries the position reached so far.
      require_transfer(receiving_->manifest == manifest);
    } else {
      receiving_ = TransferSlot{manifest, create_partial_file(), 0};
      recordState("receiving", *receiving_);
      // From here the partial file outlives the engine, so that the transfer can be resumed.
      if (journal_) receiving_->file.setDeleteOnClose(false);
    }
    return {message("ready", {{"_0", id}, {"_1", receiving_->position}})};
  }

  if (kind == "chunk") {
    require_transfer(canReceive && receiving_);
    const std::string id = parse_transfer_id(body.at("_0"));
    const std::uint64_t offset = parse_transfer_size(body.at("_1"));
    // Chunks must be contiguous. After 1,000 bytes the next offset has to be 1,000, so a repeated
    // or skipped chunk fails the transfer instead of leaving a gap.
    require_transfer(id == text(receiving_->manifest.at("id")) && offset == receiving_->position);
    const Json& data = body.at("_2");
    // The text length is limited before decoding, so an oversized chunk costs no decoding work.
    require_transfer(data.is_string() &&
                     data.get_ref<const std::string&>().size() <= kMaxChunkText);
    const Bytes bytes = base64_decode(data.get_ref<const std::string&>());
    require_transfer(!bytes.empty() && bytes.size() <= kMaxChunkBytes &&
                     offset + bytes.size() <= size_of(receiving_->manifest));
    seek_transfer_file(receiving_->file.get(), offset);
    require_transfer(canReceive && !discard);
    DWORD written = 0;
    require_transfer(WriteFile(receiving_->file.get(), bytes.data(),
                               static_cast<DWORD>(bytes.size()), &written, nullptr) != 0 &&
                     written == bytes.size());
    receiving_->position += written;
    // Permission is tested again after the write, because it can be withdrawn while the disk is
    // busy.
    require_transfer(canReceive && !discard);
    return {message("ack", {{"_0", id}, {"_1", receiving_->position}})};
  }

  if (kind == "finish") {
    require_transfer(canReceive && receiving_);
    const std::string id = parse_transfer_id(body.at("_0"));
    require_transfer(id == text(receiving_->manifest.at("id")) &&
                     receiving_->position == size_of(receiving_->manifest));
    // The order matters: the file gets its final name first, and only then does the state say
    // completed. If recording fails, `receive` can tell from the slot that the file itself is
    // finished.
    finalize_received_file(*receiving_);
    completed_ = receiving_->manifest;
    recordState("completed", *receiving_);
    receiving_.reset();
    return {message("complete", {{"_0", id}})};
  }

  if (kind == "get") {
    require_transfer(canSend && !receiving_ && !sending_);
    const std::string name = parse_transfer_name(body.at("_0"));
    return {sendOffer(name, openNamed(name))};
  }

  if (kind == "ready" || kind == "ack") {
    require_transfer(canSend && sending_);
    const std::string id = parse_transfer_id(body.at("_0"));
    const std::uint64_t offset = parse_transfer_size(body.at("_1"));
    const std::uint64_t size = size_of(sending_->manifest);
    require_transfer(id == text(sending_->manifest.at("id")) && offset <= size);
    // A ready may name any offset up to the size, which is how a receiver resumes; an ack must
    // match exactly what was sent.
    if (kind == "ack") require_transfer(offset == sending_->position);
    // All bytes have arrived, so the receiver is told to verify them. An empty file gets here on
    // its first ready, with 0 equal to 0, and no chunk is sent.
    if (offset == size) {
      sending_->position = offset;
      return {message("finish", {{"_0", id}})};
    }
    seek_transfer_file(sending_->file.get(), offset);
    const auto wanted = static_cast<DWORD>(std::min<std::uint64_t>(size - offset, kMaxChunkBytes));
    Bytes bytes(wanted);
    DWORD read = 0;
    const bool ok = ReadFile(sending_->file.get(), bytes.data(), wanted, &read, nullptr) != 0;
    // A short read means that the file shrank after it was hashed, and fails the transfer.
    require_transfer(ok && read == wanted && canSend && !discard);
    sending_->position = offset + read;
    return {message("chunk", {{"_0", id}, {"_1", offset}, {"_2", base64_encode(bytes)}})};
  }

  if (kind == "complete") {
    require_transfer(sending_ &&
                     text(sending_->manifest.at("id")) == parse_transfer_id(body.at("_0")));
    closeFiles();
    return {};
  }
  throw std::runtime_error("Unsupported file message");
}

// Shared by `get` and prepareOffer. The conditions are tested again here because prepareOffer does
// not go through `handle`. The hash pass leaves the file at its start.
Json WindowsFileTransfer::sendOffer(const std::string& name, TransferFile file) {
  require_transfer(canSend && !receiving_ && !sending_);
  const std::uint64_t size = transfer_file_size(file.get());
  const std::string hash = hashFile(file.get(), Which::send);
  Json manifest = {{"id", new_session_id()}, {"name", name}, {"size", size}, {"sha256", hash}};
  sending_ = TransferSlot{manifest, std::move(file), 0};
  recordState("sending", *sending_);
  return message("offer", {{"_0", std::move(manifest)}});
}

Json WindowsFileTransfer::prepareOffer(const std::wstring& path) {
  // Only for an engine without a journal: the path may lie outside the shared folder, while
  // restoring looks a file up by name inside it.
  require_transfer(!journal_ && std::filesystem::path(path).is_absolute());
  const std::string name = narrow(std::filesystem::path(path).filename().wstring());
  parse_transfer_name(name);
  return sendOffer(name, open_source_file(path));
}

TransferFile WindowsFileTransfer::openNamed(const std::string& name) {
  TransferFile file = open_source_file(joined(root_, widen_transfer_text(name)));
  // A short alias such as SSH~1 opens a file whose real name the grammar refuses.
  const std::wstring longName = long_name_of(file.get());
  require_transfer(!longName.empty() && is_shared_name(narrow(longName)));
  return file;
}

std::string WindowsFileTransfer::hashFile(HANDLE handle, Which which) {
  seek_transfer_file(handle, 0);
  struct alignas(32) Block {
    std::uint8_t bytes[kHashBlockBytes];
  };
  // Two blocks: this thread reads the next while the hasher digests the last, so that a file
  // hashes about as fast as SHA-256 runs, not at the sum of reading and hashing.
  const auto blocks = std::make_unique<Block[]>(2);
  // Declared after the blocks so that it is destroyed first, which joins the thread before their
  // memory is freed, also when a read throws.
  BlockHasher hasher;
  std::uint64_t total = 0;
  // Between reads the flags are polled, so that a withdrawal or a shutdown ends a long hash.
  for (std::size_t next = 0; !discard && !stopping && permitted(which); next ^= 1) {
    DWORD read = 0;
    require_transfer(ReadFile(handle, blocks[next].bytes, kHashBlockBytes, &read, nullptr) != 0);
    if (read == 0) {
      const Sha256Digest digest = hasher.finish();
      seek_transfer_file(handle, 0);
      return hex_lower(digest);
    }
    total += read;
    // Counted while reading, so a file that grows during the hash cannot run past the limit.
    require_transfer(total <= kMaxTransferBytes);
    hasher.add(blocks[next].bytes, read);
  }
  // Reached only when the loop was stopped by a flag, never at the end of the file; it turns the
  // interruption into a failure.
  require_transfer(false);
  return {};
}

TransferFile WindowsFileTransfer::create_partial_file() {
  const std::string name = ".pelmar-" + new_session_id() + ".partial";
  TransferFile file(
      Handle(CreateFileW(joined(root_, std::wstring(name.begin(), name.end())).c_str(),
                         GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_OPEN_REPARSE_POINT, nullptr)),
      true, name);
  require_transfer(static_cast<bool>(file));
  transfer_file_size(file.get());
  return file;
}

void WindowsFileTransfer::finalize_received_file(TransferSlot& slot) {
  require_transfer(transfer_file_size(slot.file.get()) == size_of(slot.manifest));
  require_transfer(hashFile(slot.file.get(), Which::receive) == text(slot.manifest.at("sha256")));
  // The data reaches the disk before the file takes its final name, so that a power loss does not
  // leave a complete-looking name on missing content.
  require_transfer(FlushFileBuffers(slot.file.get()) != 0);
  const std::wstring target = joined(root_, widen_transfer_text(text(slot.manifest.at("name"))));
  {
    // Holds the permission test and the rename together with respect to whatever else takes this
    // mutex; the slow hash and flush stay outside it.
    const std::scoped_lock lock(mutex_);
    require_transfer(canReceive && !discard);
    // Never replaces: an existing file, folder or link of that name fails the transfer and stays
    // as it is. The rename itself refuses on NTFS; asking first also holds where it would not.
    require_transfer(GetFileAttributesW(target.c_str()) == INVALID_FILE_ATTRIBUTES &&
                     GetLastError() == ERROR_FILE_NOT_FOUND);
    require_transfer(rename_by_handle(slot.file.get(), target, false, 0));
  }
  // Without a journal the file is still set to be deleted on closing, which would now remove the
  // received file.
  slot.file.setDeleteOnClose(false);
  slot.file.clearPartialName();
  // The partial file was temporary; the received one is an ordinary file.
  FILE_BASIC_INFO basic{};
  if (GetFileInformationByHandleEx(slot.file.get(), FileBasicInfo, &basic, sizeof basic)) {
    basic.FileAttributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_TEMPORARY);
    // In this structure 0 means leave the attributes unchanged, so a file whose only attribute was
    // the temporary one needs an explicit normal.
    if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    SetFileInformationByHandle(slot.file.get(), FileBasicInfo, &basic, sizeof basic);
  }
}

void WindowsFileTransfer::closeFiles() {
  if (receiving_) {
    // Only a file that still has a partial name is deleted; a received one has lost that name and
    // stays.
    if (!receiving_->file.partialName().empty()) receiving_->file.setDeleteOnClose(true);
    receiving_.reset();
  }
  sending_.reset();
  completed_.reset();
  if (!journal_) return;
  // The partial file goes before the checkpoint, which is the only record of its name. The slot
  // above is already closed, as its handle shares the file with nobody. Each step may fail without
  // stopping the next.
  ignore_failure([&] { discardCheckpointPartial(); });
  ignore_failure([&] {
    if (std::optional<TransferFile> checkpoint = journal_->open())
      checkpoint->setDeleteOnClose(true);
  });
}

void WindowsFileTransfer::discardCheckpointPartial() {
  const std::optional<Json> state = journal_->load();
  if (!state || text(state->at("direction")) != "receiving") return;
  const std::string partial = text(state->at("partial"));
  if (!is_partial_name(partial)) return;
  TransferFile file(open_partial(joined(root_, std::wstring(partial.begin(), partial.end()))),
                    false, partial);
  // The name alone is not proof; the identity must match too, so a different file that took this
  // name is not deleted.
  if (file && file_identity_text(file.get()) == text(state->at("fileIdentity")))
    file.setDeleteOnClose(true);
}

void WindowsFileTransfer::recordState(const char* direction, const TransferSlot& slot) {
  if (!journal_) return;
  // A partial file of an older checkpoint would otherwise be left behind for good.
  ignore_failure([&] { discardCheckpointPartial(); });
  // Progress is not recorded, only the names and the identity; the size of the partial file later
  // tells how much had arrived.
  journal_->write({{"direction", direction},
                   {"manifest", slot.manifest},
                   {"partial", slot.file.partialName()},
                   {"fileIdentity", file_identity_text(slot.file.get())}});
}

void WindowsFileTransfer::restore(bool strict) {
  if (!journal_ || restored_) return;
  // Set before loading, so the checkpoint is tried once per engine even when it fails.
  restored_ = true;
  const std::optional<Json> state = journal_->load();
  if (!state) return;
  if (strict) return restoreFrom(*state);
  // A checkpoint that no longer matches yields to a new, unrelated transfer.
  ignore_failure([&] { restoreFrom(*state); });
}

void WindowsFileTransfer::restoreFrom(const Json& state) {
  Json manifest = validate_file_offer(state.at("manifest"));
  const std::string direction = text(state.at("direction"));
  const std::uint64_t size = size_of(manifest);
  if (direction == "sending") {
    require_transfer(canSend);
    TransferFile file = openNamed(text(manifest.at("name")));
    require_transfer(file_identity_text(file.get()) == text(state.at("fileIdentity")) &&
                     transfer_file_size(file.get()) == size &&
                     hashFile(file.get(), Which::send) == text(manifest.at("sha256")));
    // Starts at 0 because the sender does not know what arrived; the peer's ready gives the real
    // offset.
    sending_ = TransferSlot{std::move(manifest), std::move(file), 0};
    return;
  }
  require_transfer(canReceive && (direction == "receiving" || direction == "completed"));
  if (direction == "receiving") {
    const std::string partial = text(state.at("partial"));
    require_transfer(is_partial_name(partial));
    Handle handle = open_partial(joined(root_, std::wstring(partial.begin(), partial.end())));
    if (handle) {
      TransferFile file(std::move(handle), false, partial);
      const std::uint64_t have = transfer_file_size(file.get());
      // The partial file's size is the position: 3,000 bytes of a 10,000-byte offer resume at
      // 3,000. More bytes than offered cannot belong to this transfer. Their content is verified
      // only at finish.
      require_transfer(have <= size &&
                       file_identity_text(file.get()) == text(state.at("fileIdentity")));
      receiving_ = TransferSlot{std::move(manifest), std::move(file), have};
      return;
    }
    // Gone because it was already named: then it is the completed file.
    require_transfer(GetLastError() == ERROR_FILE_NOT_FOUND);
  }
  // Serves a completed checkpoint and also a receiving one whose engine ended between the rename
  // and the new record. The identity was taken under the partial name and is expected to stay the
  // same through the rename.
  TransferFile file = openNamed(text(manifest.at("name")));
  require_transfer(file_identity_text(file.get()) == text(state.at("fileIdentity")) &&
                   transfer_file_size(file.get()) == size &&
                   hashFile(file.get(), Which::receive) == text(manifest.at("sha256")));
  completed_ = std::move(manifest);
}

}  // namespace pelmar
