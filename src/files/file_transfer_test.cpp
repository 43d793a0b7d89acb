/*
 * Plays both ends of a file transfer in one process and checks the replies and what is left on
 * disk. `run` hands messages back and forth between a host engine and a viewer engine until one
 * side has nothing more to say, or stops after a given number of rounds to leave a transfer half
 * done. Interrupted sessions are modelled by destroying the host engine and making another over
 * the same folders, so the checkpoint and the partial file are what carries over. A key admits one
 * live engine at a time, so a test must release its host before it makes the next with that key.
 */
#include "files/file_transfer.h"

#include <gmock/gmock.h>

#include <filesystem>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/testing.h"
#include "files/file_transfer_worker.h"
#include "files/testing.h"

namespace pelmar {
namespace {

using testing_files::TestFolder;

// Tests compare whole replies with this text, so it must stay identical to the engine's own
// wording.
constexpr const char* kFailed =
    "파일 전송을 완료하지 못했어요. 파일 이름·권한·남은 공간을 확인한 뒤 다시 시도해 주세요.";
// A key is 64 lower-case characters; ResumesOnlyForTheSameViewer checks that an upper-case letter
// or a length of 63 is refused.
const std::string kViewer(64, 'a');
const std::string kOtherViewer(64, 'b');

Json failure() { return {{"failure", {{"_0", kFailed}}}}; }

// The `i / 251` term makes chunks differ. `i * 7` alone repeats every 256 bytes, so each 8192-byte
// chunk would be the same and a misplaced one would go unnoticed. With it, byte 0 is 0, byte 8192
// is 32 and byte 16384 is 65.
std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
  return bytes;
}

std::string hash_of(std::string_view bytes) {
  return sha256_hex(ByteSpan(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// A host engine with checkpoints, and a viewer's engine without, in folders of their own.
class Transfer : public testing::Test {
 protected:
  // Throws while another engine with the same key is alive. In `host = makeHost()` the right side
  // runs first, so a live `host` needs a `reset()` before it.
  std::unique_ptr<WindowsFileTransfer> makeHost(const std::string& key = kViewer) {
    auto engine = std::make_unique<WindowsFileTransfer>(hostFolder.path(), key, journals.path());
    engine->canSend = engine->canReceive = true;
    return engine;
  }
  // The empty key means no checkpoints, so viewers can be made freely, without releasing an
  // earlier one.
  std::unique_ptr<WindowsFileTransfer> makeViewer() {
    auto engine = std::make_unique<WindowsFileTransfer>(viewerFolder.path(), "", L"");
    engine->canSend = engine->canReceive = true;
    return engine;
  }
  // Counts the hidden files of unfinished uploads. Checkpoints live in `journals`, so they do not
  // affect the result.
  std::size_t partials() const {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(hostFolder.path()))
      count += entry.path().filename().wstring().starts_with(L".pelmar-");
    return count;
  }

  // Fixture members outlive the locals of a test body, so engines held there are destroyed before
  // these folders.
  TestFolder hostFolder;
  TestFolder viewerFolder;
  TestFolder journals;
};

// Swapping whole engines would be wrong: the helper swaps references to them.
std::vector<Json> run(WindowsFileTransfer& a, WindowsFileTransfer& b, Json first,
                      int rounds = 100'000) {
  // `first` is a message from `a`, so round 0 delivers it to `b`, round 1 delivers the replies to
  // `a`, and so on.
  WindowsFileTransfer* sides[2] = {&a, &b};
  std::vector<Json> messages{std::move(first)};
  std::vector<Json> lastSent;
  for (int round = 0; round < rounds && !messages.empty(); ++round) {
    std::vector<Json> replies;
    for (const Json& message : messages)
      for (Json& reply : sides[(round + 1) % 2]->receive(message))
        replies.push_back(std::move(reply));
    lastSent = std::move(messages);
    messages = std::move(replies);
  }
  // When the exchange has ended, this is the last batch that was sent, such as "complete" or
  // "failure". When the rounds ran out, it is the batch still waiting for delivery.
  return messages.empty() ? lastSent : messages;
}

// The sizes cover an empty file, a tiny one, exactly one full chunk, and 20,000 bytes, which take
// two full chunks and one of 3616.
TEST_F(Transfer, UploadsAndDownloadsArriveWhole) {
  for (const std::size_t size :
       {std::size_t{0}, std::size_t{1}, std::size_t{8192}, std::size_t{20'000}}) {
    SCOPED_TRACE(size);
    const std::wstring name = L"up" + std::to_wstring(size) + L".bin";
    viewerFolder.write(name, pattern(size));
    auto host = makeHost();
    auto viewer = makeViewer();
    const std::vector<Json> last = run(*viewer, *host, viewer->prepareOffer(viewerFolder.at(name)));
    ASSERT_EQ(last.size(), 1U);
    EXPECT_TRUE(last[0].contains("complete")) << last[0].dump().substr(0, 300);
    EXPECT_EQ(hash_of(hostFolder.read(name)), hash_of(pattern(size)));
    // A missing file fails here too, because GetFileAttributesW then returns a value with all bits
    // set.
    EXPECT_EQ(GetFileAttributesW(hostFolder.at(name).c_str()) & FILE_ATTRIBUTE_TEMPORARY, 0U);
  }
  EXPECT_EQ(partials(), 0U);

  hostFolder.write(L"down.bin", pattern(20'000));
  auto host = makeHost();
  auto viewer = makeViewer();
  // A download starts with "get"; the host answers with an offer and becomes the sender, so it is
  // the first side in the `run` below.
  std::vector<Json> offer = host->receive({{"get", {{"_0", "down.bin"}}}});
  ASSERT_EQ(offer.size(), 1U);
  EXPECT_EQ(offer[0]["offer"]["_0"]["sha256"], hash_of(pattern(20'000)));
  EXPECT_EQ(offer[0]["offer"]["_0"]["size"], 20'000);
  run(*host, *viewer, offer[0]);
  EXPECT_EQ(viewerFolder.read(L"down.bin"), pattern(20'000));
}

TEST_F(Transfer, NeverOverwritesAnExistingFile) {
  viewerFolder.write(L"same.txt", "new contents");
  hostFolder.write(L"same.txt", "old");
  auto host = makeHost();
  auto viewer = makeViewer();
  const std::vector<Json> last =
      run(*viewer, *host, viewer->prepareOffer(viewerFolder.at(L"same.txt")));
  EXPECT_EQ(last, std::vector<Json>{failure()});
  EXPECT_EQ(hostFolder.read(L"same.txt"), "old");
  EXPECT_EQ(partials(), 0U);

  // A folder that has the name counts as taken, just as a file does.
  hostFolder.makeFolder(L"folder.txt");
  viewerFolder.write(L"folder.txt", "x");
  EXPECT_EQ(run(*viewer, *host, viewer->prepareOffer(viewerFolder.at(L"folder.txt"))),
            std::vector<Json>{failure()});
  EXPECT_EQ(partials(), 0U);
}

TEST_F(Transfer, RefusesBadOffersAndChunks) {
  auto host = makeHost();
  const std::string hash = hash_of("abc");
  const Json good = {{"id", new_session_id()}, {"name", "a.txt"}, {"size", 3}, {"sha256", hash}};
  // Changes one member of an otherwise good manifest, so a refusal can be put down to that member.
  auto with = [&](const char* member, Json value) {
    Json manifest = good;
    manifest[member] = std::move(value);
    return Json{{"offer", {{"_0", manifest}}}};
  };
  // The first size is 10 GiB plus one byte, and the shortened hash has 63 digits.
  const Json offers[] = {
      with("size", 10'737'418'241ULL),
      with("size", -1),
      with("size", 1.5),
      with("sha256", hash.substr(1)),
      with("name", std::string(241, 'a')),
      with("name", "a/b"),
      with("name", ".a"),
      with("id", "not-an-id"),
  };
  for (const Json& offer : offers) {
    SCOPED_TRACE(offer.dump());
    EXPECT_EQ(host->receive(offer), std::vector<Json>{failure()});
  }

  // An upper-case hash is accepted and stored in lower case.
  std::string upper = hash;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const Json offer = with("sha256", upper);
  const std::string id = good.at("id");
  EXPECT_EQ(host->receive(offer), (std::vector<Json>{{{"ready", {{"_0", id}, {"_1", 0}}}}}));
  // A repeated offer gets the same answer and does not create a second partial file. "resume"
  // during a live transfer also just reports the position.
  EXPECT_EQ(host->receive(offer), (std::vector<Json>{{{"ready", {{"_0", id}, {"_1", 0}}}}}));
  EXPECT_EQ(partials(), 1U);
  EXPECT_EQ(host->receive({{"resume", Json::object()}}),
            (std::vector<Json>{{{"ready", {{"_0", id}, {"_1", 0}}}}}));

  auto chunk = [&](std::uint64_t offset, std::string_view bytes) {
    return Json{{"chunk",
                 {{"_0", id},
                  {"_1", offset},
                  {"_2", base64_encode(ByteSpan(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                                bytes.size()))}}}};
  };
  // In order: no bytes, a gap before the first byte, four bytes for a file of three, and one byte
  // more than a full chunk.
  const Json chunks[] = {chunk(0, ""), chunk(1, "a"), chunk(0, "abcd"),
                         chunk(0, std::string(8193, 'a'))};
  for (const Json& bad : chunks) {
    SCOPED_TRACE(bad.dump().substr(0, 80));
    // A bad chunk abandons the transfer and deletes its partial file, so each case needs the offer
    // again.
    host->receive(offer);
    EXPECT_EQ(partials(), 1U);
    EXPECT_EQ(host->receive(bad), std::vector<Json>{failure()});
    EXPECT_EQ(partials(), 0U);
  }

  // Bytes that do not match the hash fail at the end and leave nothing.
  host->receive(offer);
  // An "ack" confirms the position, not the contents: three bytes arrived as promised, and the
  // wrong one shows up at "finish".
  EXPECT_EQ(host->receive(chunk(0, "abd")),
            (std::vector<Json>{{{"ack", {{"_0", id}, {"_1", 3}}}}}));
  EXPECT_EQ(host->receive({{"finish", {{"_0", id}}}}), std::vector<Json>{failure()});
  EXPECT_FALSE(hostFolder.exists(L"a.txt"));
  EXPECT_EQ(partials(), 0U);

  EXPECT_EQ(host->receive({{"something", Json::object()}}), std::vector<Json>{failure()});
  EXPECT_EQ(host->receive({{"a", Json::object()}, {"b", Json::object()}}),
            std::vector<Json>{failure()});
  // A "cancel" for an unknown transfer is ignored without a reply.
  EXPECT_TRUE(host->receive({{"cancel", {{"_0", new_session_id()}}}}).empty());
  EXPECT_EQ(host->receive({{"resume", Json::object()}}),
            (std::vector<Json>{
                {{"failure", {{"_0", "이어받을 전송이 없어요. 파일을 다시 선택해 주세요."}}}}}));
}

TEST_F(Transfer, SenderFollowsReadyAndRefusesAStrayAck) {
  hostFolder.write(L"f", pattern(10'000));
  auto host = makeHost();
  const Json manifest = host->receive({{"get", {{"_0", "f"}}}})[0]["offer"]["_0"];
  const std::string id = manifest.at("id");
  const auto ready = [&](std::uint64_t offset) {
    return Json{{"ready", {{"_0", id}, {"_1", offset}}}};
  };
  // The offset equals the file size, so no chunk is due and the sender goes straight to "finish".
  EXPECT_EQ(host->receive(ready(10'000)), (std::vector<Json>{{{"finish", {{"_0", id}}}}}));
  EXPECT_EQ(host->receive(ready(2)).at(0)["chunk"]["_1"], 2);
  // "ready" may go back; "ack" must name the end of the chunk just sent.
  EXPECT_EQ(host->receive(ready(0)).at(0)["chunk"]["_1"], 0);
  // The chunk just sent covers 0 to 8192, so 8192 is the one acceptable offset. The stray 100 ends
  // the transfer, and the "ready" after it fails as well.
  EXPECT_EQ(host->receive({{"ack", {{"_0", id}, {"_1", 100}}}}), std::vector<Json>{failure()});
  EXPECT_EQ(host->receive(ready(0)), std::vector<Json>{failure()});

  for (const char* name : {"missing", "..", "sub"}) {
    hostFolder.makeFolder(L"sub");
    EXPECT_EQ(host->receive({{"get", {{"_0", name}}}}), std::vector<Json>{failure()}) << name;
  }
}

TEST_F(Transfer, ResumesOnlyForTheSameViewer) {
  viewerFolder.write(L"big.bin", pattern(30'000));
  auto viewer = makeViewer();
  auto host = makeHost();
  // The offer, its "ready" and two chunks with their acknowledgements.
  std::vector<Json> pending =
      run(*viewer, *host, viewer->prepareOffer(viewerFolder.at(L"big.bin")), 5);
  ASSERT_TRUE(pending.at(0).contains("ack"));
  EXPECT_EQ(pending[0]["ack"]["_1"], 16'384);
  // Sets the flag before destruction, as the destructor of FileTransferWorker does. The partial
  // file must survive this.
  host->stopping = true;
  host.reset();
  EXPECT_EQ(partials(), 1U);

  // Another viewer learns only that there is nothing to resume, and the attempt must leave the
  // first viewer's checkpoint usable for the steps below.
  EXPECT_EQ(makeHost(kOtherViewer)->receive({{"resume", Json::object()}}).at(0)["failure"]["_0"],
            "이어받을 전송이 없어요. 파일을 다시 선택해 주세요.");
  EXPECT_THROW(makeHost("A" + std::string(63, 'a')), std::runtime_error);
  EXPECT_THROW(makeHost(std::string(63, 'a')), std::runtime_error);

  host = makeHost();
  EXPECT_THROW(makeHost(), std::runtime_error) << "a second engine for the same pair";
  const std::vector<Json> ready = host->receive({{"resume", Json::object()}});
  ASSERT_TRUE(ready.at(0).contains("ready"));
  EXPECT_EQ(ready[0]["ready"]["_1"], 16'384);
  // The viewer engine was kept and still has its file open, so it continues with the chunks at
  // 16,384 and 24,576.
  const std::vector<Json> last = run(*host, *viewer, ready[0]);
  EXPECT_TRUE(last.at(0).contains("complete"));
  EXPECT_EQ(hostFolder.read(L"big.bin"), pattern(30'000));
  EXPECT_EQ(partials(), 0U);

  // The same manifest again, in a later session: nothing to send.
  host.reset();
  host = makeHost();
  const Json manifest = viewer->prepareOffer(viewerFolder.at(L"big.bin"))["offer"]["_0"];
  // The checkpoint of a finished transfer outlives the engine, so "resume" can repeat "complete".
  EXPECT_TRUE(host->receive({{"resume", Json::object()}}).at(0).contains("complete"));
}

TEST_F(Transfer, ACheckpointThatCannotBeReadIsDiscarded) {
  viewerFolder.write(L"a.bin", pattern(20'000));
  for (const std::string_view contents : {"sealed by nobody", ""}) {
    auto viewer = makeViewer();
    auto host = makeHost();
    run(*viewer, *host, viewer->prepareOffer(viewerFolder.at(L"a.bin")), 3);
    host->stopping = true;
    host.reset();
    for (const auto& entry : std::filesystem::directory_iterator(journals.path())) {
      // Opening the stream truncates the checkpoint, so the empty `contents` leaves a file of zero
      // bytes.
      if (entry.path().extension() == L".dpapi")
        std::ofstream(entry.path(), std::ios::binary) << contents;
    }
    host = makeHost();
    // An unreadable checkpoint counts as none: the reply is the "nothing to resume" text, not
    // `kFailed`.
    EXPECT_EQ(host->receive({{"resume", Json::object()}}).at(0)["failure"]["_0"],
              "이어받을 전송이 없어요. 파일을 다시 선택해 주세요.")
        << contents.size();
    viewer = makeViewer();
    const std::vector<Json> last =
        run(*viewer, *host, viewer->prepareOffer(viewerFolder.at(L"a.bin")));
    EXPECT_TRUE(last.at(0).contains("complete")) << contents.size();
    host.reset();
    // The next pass uploads the same name, which would be refused if this file were still there.
    std::filesystem::remove(hostFolder.at(L"a.bin"));
  }
}

TEST_F(Transfer, AStaleCheckpointYieldsToANewTransfer) {
  viewerFolder.write(L"one.bin", pattern(100));
  viewerFolder.write(L"two.bin", pattern(50));
  hostFolder.write(L"there.txt", "there");
  // Leaves a "completed" checkpoint whose file then changes, so that it no longer matches.
  const auto leaveStaleCheckpoint = [&] {
    // On the first call there is no such file, and `remove` then returns false instead of
    // throwing.
    std::filesystem::remove(hostFolder.at(L"one.bin"));
    auto viewer = makeViewer();
    auto host = makeHost();
    // A failed ASSERT here leaves only the lambda, not the test that called it.
    ASSERT_TRUE(run(*viewer, *host, viewer->prepareOffer(viewerFolder.at(L"one.bin")))
                    .at(0)
                    .contains("complete"));
    host.reset();
    // Seven bytes replace the 100 that the checkpoint recorded.
    hostFolder.write(L"one.bin", "changed");
  };

  // An unrelated upload and an unrelated download each go ahead while it is still there.
  leaveStaleCheckpoint();
  auto viewer = makeViewer();
  auto host = makeHost();
  EXPECT_TRUE(run(*viewer, *host, viewer->prepareOffer(viewerFolder.at(L"two.bin")))
                  .at(0)
                  .contains("complete"));
  EXPECT_EQ(hostFolder.read(L"two.bin"), pattern(50));
  host.reset();
  leaveStaleCheckpoint();
  host = makeHost();
  // The viewer is the receiver here, so the final "complete" comes from it.
  EXPECT_TRUE(run(*viewer, *host, {{"get", {{"_0", "there.txt"}}}}).at(0).contains("complete"));
  EXPECT_EQ(viewerFolder.read(L"there.txt"), "there");

  // Asking to resume it still fails.
  host.reset();
  leaveStaleCheckpoint();
  // "resume" is strict about a checkpoint that no longer matches, and the changed file must be
  // left alone.
  EXPECT_EQ(makeHost()->receive({{"resume", Json::object()}}), std::vector<Json>{failure()});
  EXPECT_EQ(hostFolder.read(L"one.bin"), "changed");
}

TEST_F(Transfer, AbandoningAfterAFailedRestoreDeletesTheOrphanedPartialFile) {
  viewerFolder.write(L"p.bin", pattern(20'000));
  auto viewer = makeViewer();
  auto host = makeHost();
  run(*viewer, *host, viewer->prepareOffer(viewerFolder.at(L"p.bin")), 3);
  host->stopping = true;
  host.reset();
  ASSERT_EQ(partials(), 1U);
  host = makeHost();
  // The checkpoint describes an upload, so without this permission it cannot be restored. The new
  // engine never opened the partial file, yet must delete it by the name in the checkpoint.
  host->canReceive = false;
  EXPECT_EQ(host->receive({{"resume", Json::object()}}), std::vector<Json>{failure()});
  EXPECT_EQ(partials(), 0U);
}

// An empty folder still yields one empty batch, so the viewer gets an answer, and 64 files give
// two full batches with no empty third. The subfolder is not listed.
TEST_F(Transfer, ListsFilesInBatchesOf32) {
  for (const int files : {0, 64, 70}) {
    SCOPED_TRACE(files);
    TestFolder folder;
    for (int i = 0; i < files; ++i) folder.write(L"f" + std::to_wstring(i), "x");
    folder.makeFolder(L"sub");
    WindowsFileTransfer engine(folder.path(), "", L"");
    engine.canSend = true;
    const std::vector<Json> replies = engine.receive({{"list", Json::object()}});
    std::vector<std::size_t> sizes;
    for (const Json& reply : replies) sizes.push_back(reply.at("listing").at("_0").size());
    const std::vector<std::size_t> expected = files == 0    ? std::vector<std::size_t>{0}
                                              : files == 64 ? std::vector<std::size_t>{32, 32}
                                                            : std::vector<std::size_t>{32, 32, 6};
    EXPECT_EQ(sizes, expected);
    if (files) EXPECT_EQ(replies[0]["listing"]["_0"][0], (Json{{"id", "f0"}, {"size", 1}}));
  }
}

TEST_F(Transfer, AWithdrawnPermissionAbandonsTheUpload) {
  viewerFolder.write(L"w.bin", pattern(20'000));
  auto viewer = makeViewer();
  std::vector<std::vector<Json>> sent;
  auto worker = std::make_unique<FileTransferWorker>(
      hostFolder.path(), true, true,
      [&](std::vector<Json> replies) { sent.push_back(std::move(replies)); }, kViewer,
      journals.path());
  // The test calls the engine directly and admits no messages, so the worker's own thread stays
  // waiting and the engine is still driven by one thread.
  auto& host = worker->engine();
  run(*viewer, host, viewer->prepareOffer(viewerFolder.at(L"w.bin")), 3);
  ASSERT_EQ(partials(), 1U);
  // Withdrawing only sets flags, deactivates the root folder and empties the inbox. The destructor
  // deletes the partial file after joining the thread, so the checks must follow `reset()`.
  worker->withdraw();
  worker.reset();
  EXPECT_EQ(partials(), 0U);
  EXPECT_EQ(hostFolder.count(), 0U);
}

}  // namespace
}  // namespace pelmar
