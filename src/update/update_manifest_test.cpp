/*
 * Tests the update manifest code from its small parsers up to whole signed envelopes and the
 * installer check. The envelope tests start from good_manifest, change one thing and sign the
 * result with a Feed's fresh keys, so that a failure comes from the changed part and not from the
 * signature. Most expect an exact message, which also shows which check fired first.
 */
#include "update/update_manifest.h"

#include <gmock/gmock.h>

#include "base/encoding.h"
#include "base/json.h"
#include "base/testing.h"

namespace pelmar {
namespace {

const std::string kDigest(64, 'a');

Json good_manifest() {
  return {{"schema", 1},          {"product", "pelmar-windows-x64"},
          {"version", "1.2.3.4"}, {"path", "/downloads/PelmarWindows-1.2.3.4-x64-Setup.exe"},
          {"sha256", kDigest},    {"size", 10}};
}

// Each Feed has its own key pair and verifies with its own public key, so a document signed by one
// can be handed to another. signText signs the body as given, while sign first writes a manifest
// out as JSON.
struct Feed {
  std::string signText(std::string_view body) const {
    const Signature signature = keys.sign(bytes_of(body));
    return dump_json(
        {{"body", base64_encode(bytes_of(body))}, {"signature", base64_encode(signature)}});
  }
  std::string sign(const Json& manifest) const { return signText(dump_json(manifest)); }
  UpdateManifest verify(const std::string& document) const {
    return verify_update_envelope(document, keys.publicKey);
  }

  KeyPair keys = KeyPair::generate();
};

TEST(UpdateVersion, ParsesOnlyFourPlainNumbers) {
  EXPECT_EQ(parse_update_version("1.2.3.4").parts, (std::array<std::uint32_t, 4>{1, 2, 3, 4}));
  EXPECT_EQ(parse_update_version("0.0.0.0").parts, (std::array<std::uint32_t, 4>{}));
  EXPECT_EQ(parse_update_version("65535.0.0.0").parts[0], 65535u);
  // "1.2.3.65536" is one above the largest number, "1.2.3.123456" has a digit too many, and
  // "1.2.3." leaves an empty last field.
  for (const char* text : {"1.2.3", "1.2.3.4.5", "01.2.3.4", "1.2.3.65536", "1.2.3.123456",
                           "1..3.4", " 1.2.3.4", "1.2.3.4 ", "+1.2.3.4", "", "1.2.3.", "a.b.c.d"}) {
    EXPECT_FAILS(parse_update_version(text), "Update version is invalid") << text;
  }
}

TEST(UpdateVersion, OrdersFromTheFirstNumberAndFormatsPlainly) {
  EXPECT_LT(parse_update_version("1.2.3.4"), parse_update_version("1.2.3.5"));
  // The first number decides, however large the later ones are.
  EXPECT_LT(parse_update_version("1.9.9.9"), parse_update_version("2.0.0.0"));
  EXPECT_EQ(parse_update_version("1.2.3.4"), parse_update_version("1.2.3.4"));
  EXPECT_EQ(format_update_version({{1, 20, 0, 300}}), "1.20.0.300");
}

TEST(UpdateKey, MustBeThirtyTwoBytesOfBase64) {
  const KeyPair keys = KeyPair::generate();
  EXPECT_EQ(decode_update_key(base64_encode(keys.publicKey)), keys.publicKey);
  const Bytes short_key(31, 7);
  // An empty text, a key one byte short and text that is not base64 end in the same message.
  for (const std::string& text : {std::string(), base64_encode(short_key), std::string("@@@@")}) {
    EXPECT_FAILS(decode_update_key(text), "Update key is invalid") << text;
  }
}

TEST(UpdateBase64, RefusesLongMalformedOrOversizedTexts) {
  EXPECT_EQ(decode_update_base64("AQID", 3), (Bytes{1, 2, 3}));
  // Three bytes allow four characters, so "AQ ID" and "AQIDBA==" are already too long, while
  // "AQ=D" and "AQI" are left to the decoder.
  for (const char* text : {"", "AQ=D", "AQI", "AQ ID", "AQIDBA=="}) {
    EXPECT_FAILS(decode_update_base64(text, 3), "Update encoding is invalid") << text;
  }
  // 64 bytes allow 88 characters; 92 are refused by length.
  EXPECT_FAILS(decode_update_base64(std::string(92, 'A'), 64), "Update encoding is invalid");
}

TEST(UpdateEnvelope, ReturnsTheSignedManifest) {
  const Feed feed;
  const UpdateManifest manifest = feed.verify(feed.sign(good_manifest()));
  EXPECT_EQ(format_update_version(manifest.version), "1.2.3.4");
  EXPECT_EQ(manifest.path, "/downloads/PelmarWindows-1.2.3.4-x64-Setup.exe");
  EXPECT_EQ(manifest.sha256, kDigest);
  EXPECT_EQ(manifest.size, 10u);
}

TEST(UpdateEnvelope, RefusesAnythingNotSignedByTheKey) {
  const Feed feed;
  const Feed other;
  const std::string body = dump_json(good_manifest());
  EXPECT_FAILS(other.verify(feed.signText(body)), "Update signature is invalid");

  // This signature is genuine but made over the base64 text, whereas verification uses the decoded
  // bytes.
  const Signature overText = feed.keys.sign(bytes_of(base64_encode(bytes_of(body))));
  const std::string signedText =
      dump_json({{"body", base64_encode(bytes_of(body))}, {"signature", base64_encode(overText)}});
  EXPECT_FAILS(feed.verify(signedText), "Update signature is invalid");

  Json shortSignature = Json::parse(feed.signText(body));
  // 63 bytes fit the decoder's limit, so the exact length check refuses them with the signature
  // message. The 92 characters below fail earlier, while decoding.
  shortSignature["signature"] = base64_encode(Bytes(63, 1));
  EXPECT_FAILS(feed.verify(dump_json(shortSignature)), "Update signature is invalid");
  shortSignature["signature"] = std::string(92, 'A');
  EXPECT_FAILS(feed.verify(dump_json(shortSignature)), "Update encoding is invalid");

  std::string changed = body;
  // One digit changes and the body stays valid JSON, so only the old signature can give it away.
  changed[changed.find("1.2.3.4")] = '2';
  Json swapped = Json::parse(feed.signText(body));
  swapped["body"] = base64_encode(bytes_of(changed));
  EXPECT_FAILS(feed.verify(dump_json(swapped)), "Update signature is invalid");
}

TEST(UpdateEnvelope, BoundsTheDocumentBeforeParsing) {
  const Feed feed;
  std::string document = feed.sign(good_manifest());
  // White space after the value keeps the document valid, so the size alone decides.
  document.resize(kUpdateDocumentMaxBytes, ' ');
  EXPECT_NO_THROW(feed.verify(document));
  // One byte past the limit.
  document += ' ';
  EXPECT_FAILS(feed.verify(document), "Update manifest is too large");
  // This text is also broken JSON, so the size message shows that the size is checked before
  // parsing.
  EXPECT_FAILS(feed.verify(std::string(kUpdateDocumentMaxBytes + 1, '{')),
               "Update manifest is too large");
}

TEST(UpdateEnvelope, NeedsExactlyBodyAndSignature) {
  const Feed feed;
  Json envelope = Json::parse(feed.sign(good_manifest()));
  // A member too many, a member too few and a value that is no object all break the rule of
  // exactly two members.
  Json third = envelope;
  third["note"] = "x";
  EXPECT_FAILS(feed.verify(dump_json(third)), "Update envelope is invalid");
  envelope.erase("body");
  EXPECT_FAILS(feed.verify(dump_json(envelope)), "Update envelope is invalid");
  EXPECT_FAILS(feed.verify("[1,2]"), "Update envelope is invalid");
  // The JSON parser refuses these two, and its message is not fixed here. The second would be an
  // envelope of the right shape but for its comment.
  EXPECT_ANY_THROW(feed.verify(""));
  EXPECT_ANY_THROW(feed.verify(R"({"body":"AQID",/*c*/"signature":"AQID"})"));
}

TEST(UpdateEnvelope, ChecksEachManifestMember) {
  const Feed feed;
  struct Case {
    const char* member;
    Json value;
    const char* message;
  };
  // 14 + 152 + 14 makes a name of 180 characters, and the 11 of "/downloads/" bring the path to
  // 191. The name alone would fit the limit of 180, so this shows that the whole path is counted.
  const std::string longName = "PelmarWindows-" + std::string(152, 'a') + "-x64-Setup.exe";
  // Each case sets one member of a good manifest; "extra" is not there yet and becomes a seventh.
  // The sizes 0 and 134,217,729 lie just outside the permitted range.
  const Case cases[] = {
      {"extra", 1, "Update manifest is invalid"},
      {"schema", 2, "Update manifest is invalid"},
      {"schema", "1", "Update manifest is invalid"},
      {"product", "pelmar-mac", "Update manifest is invalid"},
      {"version", "1.2.3", "Update version is invalid"},
      {"size", -1, "Update size is invalid"},
      {"size", 1.5, "Update size is invalid"},
      {"size", 0, "Update digest or size is invalid"},
      {"size", 134'217'729, "Update digest or size is invalid"},
      {"sha256", std::string(64, 'A'), "Update digest or size is invalid"},
      {"sha256", std::string(63, 'a'), "Update digest or size is invalid"},
      {"path", "/downloads/sub/PelmarWindows-x64-Setup.exe", "Update path is invalid"},
      {"path", "/downloads/PelmarWindows-..-x64-Setup.exe", "Update path is invalid"},
      {"path", "/files/PelmarWindows-x64-Setup.exe", "Update path is invalid"},
      {"path", "/downloads/PelmarWindows-1\\x64-Setup.exe", "Update path is invalid"},
      {"path", "/downloads/" + longName, "Update path is invalid"},
  };
  ASSERT_EQ(("/downloads/" + longName).size(), 191u);
  for (const Case& test : cases) {
    Json manifest = good_manifest();
    manifest[test.member] = test.value;
    EXPECT_FAILS(feed.verify(feed.sign(manifest)), test.message) << test.member << test.value;
  }
  Json largest = good_manifest();
  // The largest size itself is accepted.
  largest["size"] = 134'217'728;
  EXPECT_EQ(feed.verify(feed.sign(largest)).size, 134'217'728u);
  Json wrongType = good_manifest();
  // A number where a string is due fails as the member is read, so no message of the update code
  // is expected.
  wrongType["version"] = 1;
  EXPECT_ANY_THROW(feed.verify(feed.sign(wrongType)));
}

TEST(UpdateInstaller, MustMatchSizeAndDigest) {
  const Bytes installer{1, 2, 3, 4};
  // The installer check reads only these two fields, so the others keep their defaults.
  UpdateManifest manifest{.sha256 = update_digest_hex(installer), .size = 4};
  EXPECT_NO_THROW(verify_update_installer(manifest, installer));
  Bytes changed = installer;
  // Flipping one bit keeps the size, which leaves the digest to catch it. The three bytes below
  // already fail on size.
  changed[2] ^= 1;
  EXPECT_FAILS(verify_update_installer(manifest, changed), "Update installer failed verification");
  EXPECT_FAILS(verify_update_installer(manifest, Bytes{1, 2, 3}),
               "Update installer failed verification");
}

}  // namespace
}  // namespace pelmar
